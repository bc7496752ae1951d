#!/bin/sh
# Runs a command alone: in network and process namespaces of its own (the
# fixed ports 4310 and 4311 are its own, and it sees and signals only its own
# processes) and on a private D-Bus session bus. Everything it leaves running
# ends with it.
#   run_isolated.sh program [arguments...]
set -eu
exec unshare --net --pid --fork --kill-child --mount-proc -- \
  sh -c 'ip link set lo up && exec dbus-run-session -- "$@"' run_isolated "$@"
