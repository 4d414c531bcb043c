#!/usr/bin/env bash
# Runs a test inside a private network namespace where the browser sits in a namespace of its
# own, joined to the test's by a veth pair (so media crosses a real link with its queues, not
# loopback), with a default route so that it gathers real candidates. Nothing leaves the
# namespaces. The browser's namespace is named in KV_BROWSER_NETNS; the test starts the browser
# with `ip netns exec`.
# Exit 77 (skipped) when namespaces or the browser are not available.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../../../testing/namespaces.sh"

if [[ "${1:-}" == "--inside" ]]; then
  shift
  # Named after this process: runs side by side share /run/netns.
  ns="kvbrowser-$$"
  trap 'ip netns delete "$ns" 2>/dev/null || true' EXIT
  add_namespace "$ns"
  add_veth_link "$ns" kvmedia 10.213.0
  ip -n "$ns" route add default via 10.213.0.2 dev kvmedia0
  ip route add default via 10.213.0.1 dev kvmedia1
  export KV_BROWSER_NETNS="$ns"
  "$@"
  exit
fi

command -v chromium >/dev/null || { echo "chromium is not installed"; exit 77; }
command -v ip >/dev/null || { echo "iproute2 is not installed"; exit 77; }
enter_private_namespaces "browser interop" "$0" "$@"
