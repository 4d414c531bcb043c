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
  ip link set lo up
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  for link in lan:213 wan:214; do
    name=${link%%:*}
    net=${link##*:}
    ip link add "kv${name}1" type veth peer name "kv${name}0" netns "$ns"
    ip addr add "10.${net}.0.2/24" dev "kv${name}1"
    ip link set "kv${name}1" up
    ip -n "$ns" addr add "10.${net}.0.1/24" dev "kv${name}0"
    ip -n "$ns" link set "kv${name}0" up
  done
  /usr/bin/python3 "$standin" --state-dir "$state/standin" --daemon --max-lifetime 900 >/dev/null
  export KV_VIEWER_NETNS="$ns" KV_STANDIN_STATE_DIR="$state/standin"
  status=0
  "$@" || status=$?
  exit "$status"
fi

command -v ip >/dev/null || { echo "iproute2 is not installed"; exit 77; }
command -v nft >/dev/null || { echo "nftables is not installed"; exit 77; }
if ! reason=$(unshare --net --mount -- true 2>&1); then
  echo "link faults: skipped (cannot make private network and mount namespaces here: ${reason:-unshare failed};" \
       "run the tests on a machine or VM where root may call unshare(2))"
  exit 77
fi
# A private mount namespace keeps the named network namespace out of the system's /run/netns.
exec unshare --net --mount --propagation private -- "$0" --inside "$@"
