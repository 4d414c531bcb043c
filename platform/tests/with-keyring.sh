#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked GNOME Keyring, with HOME and
# XDG_RUNTIME_DIR in a fresh temporary directory, so a test never meets the user's keyring.
#   with-keyring.sh <command> [args...]
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kv-keyring-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -m 0700 "$scratch/home" "$scratch/runtime"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" KV_TEST_KEYRING_SESSION=1
unset DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME XDG_CONFIG_HOME KESTRELVANE_SECRET_BACKEND
# The daemon exits with the bus when the session ends.
exec_in_session='printf %s "kv-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"'
status=0
dbus-run-session -- sh -c "$exec_in_session" keyring-session "$@" 2>"$scratch/session.err" || status=$?
# dbus-run-session warns about fd limits when not privileged; show anything else.
grep -v "Failed to set fd limit" "$scratch/session.err" >&2 || true
exit $status
