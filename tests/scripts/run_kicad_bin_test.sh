#!/usr/bin/env bash
# scripts/run gives tesvo the kicad-cli found on PATH as --kicad-bin (so the
# KiCad checks and exports run it), and none when there is none; a
# --kicad-bin the user passes comes later and wins. Runs a copy of the script
# in a tree of stubs: the setup, cmake and tesvo only record what they get.
set -euo pipefail
source_script=$(cd "$(dirname "$0")/../../scripts" && pwd)/run
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/root/scripts" "$dir/root/build/src/app/entry" "$dir/bin" "$dir/nokicad"
cp "$source_script" "$dir/root/scripts/run"
printf '#!/bin/sh\nexit 0\n' > "$dir/root/scripts/setup-deps"
printf '#!/bin/sh\nexit 0\n' > "$dir/bin/cmake"
printf '#!/bin/sh\nexit 0\n' > "$dir/bin/kicad-cli"
printf '#!/bin/sh\nfor a in "$@"; do printf "%%s|" "$a"; done\n' > "$dir/root/build/src/app/entry/tesvo"
chmod +x "$dir/root/scripts/"* "$dir/bin/"* "$dir/root/build/src/app/entry/tesvo"
# A PATH without kicad-cli: the stubs and the two commands the script uses.
cp "$dir/bin/cmake" "$dir/nokicad/cmake"
for tool in dirname nproc; do ln -s "$(command -v "$tool")" "$dir/nokicad/$tool"; done
fail=0
expect() {  # what, expected, actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected '$2', got '$3'"; fail=1; else echo "ok   $1"; fi
}
run() { PATH="$1" "$BASH" "$dir/root/scripts/run" "${@:2}"; }
for tool in dirname nproc; do ln -s "$(command -v "$tool")" "$dir/bin/$tool"; done
expect "kicad-cli on PATH" "--headless|--kicad-bin|$dir/bin/kicad-cli|--port|0|" "$(run "$dir/bin" --port 0)"
expect "user's own --kicad-bin last" "--headless|--kicad-bin|$dir/bin/kicad-cli|--kicad-bin|/k|" \
  "$(run "$dir/bin" --kicad-bin /k)"
expect "no kicad-cli" "--headless|--port|0|" "$(run "$dir/nokicad" --port 0)"
exit $fail
