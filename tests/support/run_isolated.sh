#!/bin/sh
# Runs one test program with a home and XDG folders of its own, made fresh and removed
# afterwards, so that no test reads the user's settings, models or chats or leaves anything
# among them.
#   run_isolated.sh PROGRAM [ARG...]
set -eu
root=$(mktemp -d "${TMPDIR:-/tmp}/tesmira-home-XXXXXX")
# Folders a test made read-only must not keep the rest from being removed.
trap 'chmod -R u+rwx "$root" 2>/dev/null || true; rm -rf "$root"' EXIT
export HOME="$root/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache" XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$root/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
status=0
"$@" || status=$?
exit "$status"
