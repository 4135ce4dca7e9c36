#!/bin/sh
# Runs a command on a private Xvfb display. The server chooses a free display
# number itself (-displayfd), so tests started in parallel never race for one
# the way `xvfb-run -a` does. With --tray, trayer (an XEmbed notification
# area) runs on the display too; the command waits for it itself (trayer
# takes a moment).
# usage: with_xvfb.sh [--tray] <command> [arguments...]
set -eu
tray=no
if [ "${1:-}" = "--tray" ]; then
  tray=yes
  shift
fi
command -v Xvfb >/dev/null 2>&1 || { echo "with_xvfb: Xvfb is not installed" >&2; exit 1; }
if [ "$tray" = yes ]; then
  command -v trayer >/dev/null 2>&1 || { echo "with_xvfb: trayer is not installed" >&2; exit 1; }
fi
dir=$(mktemp -d)
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$dir/display" 2>"$dir/xvfb.log" &
server=$!
cleanup() {
  [ -n "${tray_pid:-}" ] && kill "$tray_pid" 2>/dev/null || true
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM
tries=0
while [ ! -s "$dir/display" ]; do
  if ! kill -0 "$server" 2>/dev/null; then
    echo "with_xvfb: Xvfb did not start" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  if [ "$tries" -gt 600 ]; then
    echo "with_xvfb: Xvfb gave no display within 60 s" >&2
    exit 1
  fi
  sleep 0.1
done
DISPLAY=":$(head -n 1 "$dir/display")"
export DISPLAY
unset XAUTHORITY
# No session bus: without an address libdbus would fork a dbus-launch for the
# display, and a child forked from a threaded program under AddressSanitizer
# can stop for good on a lock another thread held at the fork. The program
# runs as on a desktop without one; trayer is an XEmbed area anyway.
DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-session-bus"
export DBUS_SESSION_BUS_ADDRESS
if [ "$tray" = yes ]; then
  trayer --edge top --align right --widthtype pixel --width 200 --height 32 >"$dir/trayer.log" 2>&1 &
  tray_pid=$!
fi
status=0
"$@" || status=$?
if [ "$status" -ne 0 ] && [ -s "$dir/xvfb.log" ]; then
  kill -0 "$server" 2>/dev/null && alive=alive || alive=gone
  echo "with_xvfb: the command failed on $DISPLAY (Xvfb $alive); Xvfb said:" >&2
  cat "$dir/xvfb.log" >&2
fi
exit "$status"
