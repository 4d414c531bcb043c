#!/usr/bin/env bash
# Runs a command beside a private avahi-daemon, without touching the machine's own:
#  - a new network namespace with loopback only, so no multicast ever reaches a real network;
#  - a new mount namespace with a fresh /run, so the system bus socket and the daemon's files
#    are our own (started here as root, without systemd).
# Exits 77 (ctest: skipped) when it cannot: not root, dbus-daemon / avahi-daemon missing, or no
# namespaces (a chroot, an unprivileged container).
#   avahi_sandbox.sh <command> [args...]
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../../../testing/namespaces.sh"

if [[ "${1:-}" != "--inside" ]]; then
  if [[ $(id -u) != 0 ]] || ! command -v avahi-daemon >/dev/null || ! command -v dbus-daemon >/dev/null; then
    echo "avahi sandbox: skipped (needs root, dbus-daemon and avahi-daemon)" >&2
    exit 77
  fi
  enter_private_namespaces "avahi sandbox" "$0" "$@"
fi
shift

ip link set lo up || exit 1
mount -t tmpfs -o mode=0755 tmpfs /run || exit 1
mkdir -p /run/dbus /run/avahi-daemon
work=$(mktemp -d)
cat > "$work/avahi-daemon.conf" <<'CONF'
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF

dbus_pid=$(dbus-daemon --system --fork --print-pid) || exit 1
avahi-daemon -f "$work/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits >"$work/avahi.log" 2>&1 &
avahi_pid=$!
cleanup() {
  kill "$avahi_pid" 2>/dev/null
  kill "$dbus_pid" 2>/dev/null
  wait "$avahi_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Ready once the daemon owns its bus name.
for _ in $(seq 200); do
  if dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Avahi 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  sleep 0.05
done

export KV_AVAHI_DAEMON_PID=$avahi_pid
"$@"
status=$?
if ((status != 0)); then
  echo "--- avahi-daemon log" >&2
  cat "$work/avahi.log" >&2
fi
exit $status
