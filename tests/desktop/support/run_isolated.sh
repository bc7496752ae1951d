#!/bin/sh
# Runs a command alone: in network and process namespaces of its own (the
# fixed ports 4310 and 4311 are its own, and it sees and signals only its own
# processes), with a /tmp of its own and on a private D-Bus session bus.
# Everything it leaves running ends with it. The private /tmp holds the X
# servers' sockets and lock files: a lock file names its server by a process
# id, which another process namespace takes for one of its own, so X servers
# started at once in several namespaces would refuse each other's display.
#
# What the command needs of the host's /tmp stays visible in the private
# one: a checkout or build folder there (clones made for a quick try or by
# a CI runner often are), reached by the paths the command is given, by this
# script's own path (the source tree) or by the working folder (the build),
# each as written and as its links resolve. Each such entry of the host's
# /tmp is bound in whole, so relative paths inside it work too.
#   run_isolated.sh program [arguments...]
set -eu

if [ "${1-}" != --inside ]; then
  exec unshare --net --pid --fork --kill-child --mount-proc --propagation private -- \
    sh "$0" --inside "$(pwd)" "$@"
fi
shift
here=$1
shift

# The entries of /tmp (one name a line) that a path leads through, as
# written and as its links resolve.
tmp_entries() {
  for path in "$1" "$(readlink -f -- "$1" 2>/dev/null || true)"; do
    case $path in
      /tmp/?*) rest=${path#/tmp/}; printf '%s\n' "${rest%%/*}" ;;
    esac
  done
}

needed=$(
  {
    tmp_entries "$0"
    tmp_entries "$here"
    for argument in "$@"; do
      case $argument in /*) tmp_entries "$argument" ;; esac
    done
  } | sort -u
)

# The host's /tmp stays reachable at /mnt (in this mount namespace only)
# while the private one is laid out.
mount --bind /tmp /mnt
mount -t tmpfs -o mode=1777 tmpfs /tmp
printf '%s\n' "$needed" | while IFS= read -r name; do
  [ -n "$name" ] || continue
  host="/mnt/$name"
  if [ -L "$host" ]; then
    ln -s -- "$(readlink -- "$host")" "/tmp/$name"
  elif [ -d "$host" ]; then
    mkdir -- "/tmp/$name"
    mount --bind -- "$host" "/tmp/$name"
  elif [ -e "$host" ]; then
    : > "/tmp/$name"
    mount --bind -- "$host" "/tmp/$name"
  fi
done
umount -l /mnt

cd -- "$here"
ip link set lo up
exec dbus-run-session -- "$@"
