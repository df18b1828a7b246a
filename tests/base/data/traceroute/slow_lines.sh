#!/bin/sh
# Stands in for traceroute: lines that arrive in parts (as probes answer) and
# end in CR LF, with lines the parser must pass over.
printf 'traceroute to %s (%s), 3 hops max, 60 byte packets\r\n' "$5" "$5"
printf ' 0  198.18.9.9  0.1 ms\r\n'
printf ' 1  198.1'
sleep 1.5
printf '8.0.1  0.321 ms'
sleep 1.5
printf '  0.300 ms\r\n 2  * * *\r\n 3  198.18.2.1  2.001 ms\r\n'
printf ' 4  198.18.3.1  2.001 ms\r\n'
