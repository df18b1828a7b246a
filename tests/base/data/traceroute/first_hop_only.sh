#!/bin/sh
# Stands in for traceroute: hop 1 answers, hops 2 and 3 time out, and the
# program is still busy afterwards.
echo "traceroute to $5 ($5), 3 hops max, 60 byte packets"
echo " 1  198.18.0.1  0.321 ms  0.300 ms  0.290 ms"
echo " 2  * * *"
echo " 3  * * *"
exec sleep 60
