#!/bin/sh
# Runs a command on a private Xvfb display. The server chooses a free display
# number itself (-displayfd), so tests started in parallel never race for one
# the way `xvfb-run -a` does.
set -eu
dir=$(mktemp -d)
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$dir/display" 2>"$dir/xvfb.log" &
server=$!
cleanup() {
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
status=0
"$@" || status=$?
if [ "$status" -ne 0 ] && [ -s "$dir/xvfb.log" ]; then
  kill -0 "$server" 2>/dev/null && alive=alive || alive=gone
  echo "with_xvfb: the command failed on $DISPLAY (Xvfb $alive); Xvfb said:" >&2
  cat "$dir/xvfb.log" >&2
fi
exit "$status"
