#!/bin/sh
# Stands in for traceroute: records its arguments and descriptors to
# $TOVRA_FAKE_TRACEROUTE_LOG, then reports three hops.
{
    for arg in "$0" "$@"; do echo "arg:$arg"; done
    echo "stdin:$(readlink /proc/$$/fd/0)"
    echo "stderr:$(readlink /proc/$$/fd/2)"
    if [ -e "/proc/$$/fd/$TOVRA_FAKE_TRACEROUTE_FD" ]; then echo "leaked:open"; else echo "leaked:closed"; fi
} > "$TOVRA_FAKE_TRACEROUTE_LOG"
echo " 1  198.18.0.1  0.1 ms"
echo " 2  198.18.1.1  0.1 ms"
echo " 3  198.18.2.1  0.1 ms"
