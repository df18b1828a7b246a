#!/bin/sh
# Stands in for traceroute: three answering hops (one probe of hop 2 lost).
echo "traceroute to $5 ($5), 3 hops max, 60 byte packets"
echo " 1  198.18.0.1  0.321 ms  0.300 ms  0.290 ms"
echo " 2  * 198.18.1.1  1.102 ms *"
echo " 3  198.18.2.1  2.001 ms  2.100 ms  1.990 ms"
