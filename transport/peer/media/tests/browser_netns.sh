#!/usr/bin/env bash
# Runs a test inside a private network namespace with a veth pair and a default route, so that
# a browser gathers real (non-loopback) candidates while nothing leaves the namespace.
# Exit 77 (skipped) when namespaces or the browser are not available.
set -euo pipefail

if [[ "${1:-}" == "--inside" ]]; then
  shift
  ip link set lo up
  ip link add kvmedia0 type veth peer name kvmedia1
  ip addr add 10.213.0.1/24 dev kvmedia0
  ip addr add 10.213.0.2/24 dev kvmedia1
  ip link set kvmedia0 up
  ip link set kvmedia1 up
  ip route add default via 10.213.0.2 dev kvmedia0
  export KV_BROWSER_NETNS=1
  exec "$@"
fi

command -v chromium >/dev/null || { echo "chromium is not installed"; exit 77; }
command -v ip >/dev/null || { echo "iproute2 is not installed"; exit 77; }
if ! reason=$(unshare --net -- true 2>&1); then
  echo "browser interop: skipped (cannot make a private network namespace here: ${reason:-unshare failed};" \
       "run the tests on a machine or VM where root may call unshare(2))"
  exit 77
fi
exec unshare --net -- "$0" --inside "$@"
