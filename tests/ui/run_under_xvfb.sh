#!/bin/sh
# Runs a tray window test program on its own Xvfb display, with trayer (an
# XEmbed notification area) when the first argument is "--tray".
# usage: run_under_xvfb.sh --tray|--no-tray <program> [arguments...]
set -eu
mode=$1
shift
command -v Xvfb >/dev/null 2>&1 || { echo "Xvfb is not installed" >&2; exit 1; }
if [ "$mode" = "--tray" ]; then
  command -v trayer >/dev/null 2>&1 || { echo "trayer is not installed" >&2; exit 1; }
fi

dir=$(mktemp -d)
cleanup() {
  [ -n "${tray_pid:-}" ] && kill "$tray_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

# Xvfb picks a free display and writes its number to the fd named here.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb_pid=$!
i=0
while [ ! -s "$dir/display" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
[ -s "$dir/display" ] || { cat "$dir/xvfb.log" >&2; exit 1; }
DISPLAY=:$(cat "$dir/display")
export DISPLAY
export QT_QPA_PLATFORM=xcb

if [ "$mode" = "--tray" ]; then
  trayer --edge top --align right --widthtype pixel --width 200 --height 32 >"$dir/trayer.log" 2>&1 &
  tray_pid=$!
fi
# The program waits for the notification area itself (trayer takes a moment).
"$@"
