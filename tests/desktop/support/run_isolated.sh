#!/bin/sh
# Runs a command alone: in network and process namespaces of its own (the
# fixed ports 4310 and 4311 are its own, and it sees and signals only its own
# processes), with a /tmp of its own and on a private D-Bus session bus.
# Everything it leaves running ends with it. The private /tmp holds the X
# servers' sockets and lock files: a lock file names its server by a process
# id, which another process namespace takes for one of its own, so X servers
# started at once in several namespaces would refuse each other's display.
#   run_isolated.sh program [arguments...]
set -eu
exec unshare --net --pid --fork --kill-child --mount-proc -- \
  sh -c 'mount -t tmpfs -o mode=1777 tmpfs /tmp && ip link set lo up && exec dbus-run-session -- "$@"' \
  run_isolated "$@"
