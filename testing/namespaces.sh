# Shared steps of the test wrappers that run a test in private namespaces (sourced, not run).

# enter_private_namespaces <what> <script> [args...]
# Runs `<script> --inside args...` again in new network and mount namespaces. The mount namespace
# is private, so named network namespaces and mounts made inside stay out of the system's. Where
# the namespaces cannot be made (a chroot, an unprivileged container) it exits 77 (ctest:
# skipped), saying why; it never returns.
enter_private_namespaces() {
  local what=$1 reason
  shift
  if ! reason=$(unshare --net --mount -- true 2>&1); then
    echo "$what: skipped (cannot make private network and mount namespaces here: ${reason:-unshare failed};" \
         "run the tests on a machine or VM where root may call unshare(2))"
    exit 77
  fi
  local script=$1
  shift
  exec unshare --net --mount --propagation private -- "$script" --inside "$@"
}

# add_namespace <namespace>
# A named network namespace beside this one, loopback up in both.
add_namespace() {
  ip link set lo up
  ip netns add "$1"
  ip -n "$1" link set lo up
}

# add_veth_link <namespace> <name> <network>
# A veth pair between this namespace and <namespace>, both ends up: <name>1 is <network>.2 here,
# <name>0 is <network>.1 there (<network> as in 10.213.0, a /24).
add_veth_link() {
  local ns=$1 name=$2 net=$3
  ip link add "${name}1" type veth peer name "${name}0" netns "$ns"
  ip addr add "${net}.2/24" dev "${name}1"
  ip link set "${name}1" up
  ip -n "$ns" addr add "${net}.1/24" dev "${name}0"
  ip -n "$ns" link set "${name}0" up
}
