#!/bin/sh
# Runs a command with an unlocked, empty Secret Service keyring on the current session bus
# (start it under dbus-run-session). The keyring lives in a temporary home, removed afterwards.
set -u
scratch=$(mktemp -d)
export XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
HOME="$scratch/home" && mkdir -m 0700 "$HOME" && export HOME
eval "$(printf '\n' | gnome-keyring-daemon --unlock --components=secrets)"
# The daemon takes its bus name after it answers: until then a client's request would make the
# bus start another, locked daemon in the real home.
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'; do
  tries=$((tries + 1))
  if [ "$tries" -ge 200 ]; then
    echo "with_keyring.sh: the keyring daemon never took org.freedesktop.secrets" >&2
    exit 1
  fi
  sleep 0.05
done
"$@"
status=$?
rm -rf "$scratch"
exit $status
