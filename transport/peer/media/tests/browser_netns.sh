#!/usr/bin/env bash
# Runs a test inside a private network namespace where the browser sits in a namespace of its
# own, joined to the test's by a veth pair (so media crosses a real link with its queues, not
# loopback), with a default route so that it gathers real candidates. Nothing leaves the
# namespaces. The browser's namespace is named in KV_BROWSER_NETNS; the test starts the browser
# with `ip netns exec`.
# Exit 77 (skipped) when namespaces or the browser are not available.
set -euo pipefail

if [[ "${1:-}" == "--inside" ]]; then
  shift
  # Named after this process: runs side by side share /run/netns.
  ns="kvbrowser-$$"
  trap 'ip netns delete "$ns" 2>/dev/null || true' EXIT
  ip link set lo up
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add kvmedia1 type veth peer name kvmedia0 netns "$ns"
  ip addr add 10.213.0.2/24 dev kvmedia1
  ip link set kvmedia1 up
  ip -n "$ns" addr add 10.213.0.1/24 dev kvmedia0
  ip -n "$ns" link set kvmedia0 up
  ip -n "$ns" route add default via 10.213.0.2 dev kvmedia0
  ip route add default via 10.213.0.1 dev kvmedia1
  export KV_BROWSER_NETNS="$ns"
  status=0
  "$@" || status=$?
  exit "$status"
fi

command -v chromium >/dev/null || { echo "chromium is not installed"; exit 77; }
command -v ip >/dev/null || { echo "iproute2 is not installed"; exit 77; }
if ! reason=$(unshare --net --mount -- true 2>&1); then
  echo "browser interop: skipped (cannot make private network and mount namespaces here: ${reason:-unshare failed};" \
       "run the tests on a machine or VM where root may call unshare(2))"
  exit 77
fi
# A private mount namespace keeps the named network namespace out of the system's /run/netns.
exec unshare --net --mount --propagation private -- "$0" --inside "$@"
