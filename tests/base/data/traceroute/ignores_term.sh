#!/bin/sh
# Stands in for a traceroute that does not end on SIGTERM.
trap '' TERM
echo " 1  198.18.0.1  0.1 ms"
while :; do sleep 1; done
