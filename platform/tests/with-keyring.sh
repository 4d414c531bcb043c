#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked GNOME Keyring, with HOME and
# XDG_RUNTIME_DIR in a fresh temporary directory, so a test never meets the user's keyring.
#   with-keyring.sh [--bare] <command> [args...]
# --bare starts no keyring: the bus starts one at the first Secret Service call, with no
# keyring yet and the prompter the command registered first (testing/keyring_prompter.h).
set -eu
mode=unlocked
if [ "${1:-}" = "--bare" ]; then
  mode=bare
  shift
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kv-keyring-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -m 0700 "$scratch/home" "$scratch/runtime"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" KV_TEST_KEYRING_SESSION=$mode
unset DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME XDG_CONFIG_HOME KESTRELVANE_SECRET_BACKEND GNOME_KEYRING_TEST_PROMPTER
# The daemon exits with the bus when the session ends.
exec_in_session='printf %s "kv-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"'
[ $mode = bare ] && exec_in_session='exec "$@"'
status=0
dbus-run-session -- sh -c "$exec_in_session" keyring-session "$@" 2>"$scratch/session.err" || status=$?
# dbus-run-session warns about fd limits when not privileged; show anything else.
grep -v "Failed to set fd limit" "$scratch/session.err" >&2 || true
exit $status
