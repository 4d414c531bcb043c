#!/usr/bin/env bash
# Runs a test program inside a private network namespace with the viewer's side in a second
# namespace, joined to the first by two veth pairs: a "local network" link (10.213.0.0/24,
# viewer kvlan0 = .1, host kvlan1 = .2) and a second link (10.214.0.0/24, kvwan0 = .1,
# kvwan1 = .2). A stand-in of the service runs in the test's namespace, on its loopback; the test
# reaches it from the viewer's namespace through a bridge of its own, so the relay stays
# reachable whatever happens on the links. Nothing leaves the namespaces.
# Exported to the test: KV_VIEWER_NETNS (the viewer's namespace, for `ip netns exec`) and
# KV_STANDIN_STATE_DIR (the stand-in's state).
# Exit 77 (skipped) when namespaces or nftables are not available.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../../testing/namespaces.sh"

if [[ "${1:-}" == "--inside" ]]; then
  shift
  standin=$1
  shift
  # Named after this process: runs side by side share /run/netns.
  ns="kvviewer-$$"
  state=$(mktemp -d /tmp/kv-linkfaults-XXXXXX)
  cleanup() {
    /usr/bin/python3 "$standin" --state-dir "$state/standin" --stop >/dev/null 2>&1 || true
    ip netns delete "$ns" 2>/dev/null || true
    rm -rf "$state"
  }
  trap cleanup EXIT
  add_namespace "$ns"
  add_veth_link "$ns" kvlan 10.213.0
  add_veth_link "$ns" kvwan 10.214.0
  /usr/bin/python3 "$standin" --state-dir "$state/standin" --daemon --max-lifetime 900 >/dev/null
  export KV_VIEWER_NETNS="$ns" KV_STANDIN_STATE_DIR="$state/standin"
  "$@"
  exit
fi

command -v ip >/dev/null || { echo "iproute2 is not installed"; exit 77; }
command -v nft >/dev/null || { echo "nftables is not installed"; exit 77; }
enter_private_namespaces "link faults" "$0" "$@"
