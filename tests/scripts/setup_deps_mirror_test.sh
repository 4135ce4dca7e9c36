#!/usr/bin/env bash
# setup-deps takes bookworm-backports from the mirror the machine's own
# bookworm sources use, in either source format, and Debian's address only
# when no bookworm source is configured.
set -euo pipefail
script=$(cd "$(dirname "$0")/../../scripts" && pwd)/setup-deps
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/parts"
mirror() { bash "$script" --mirror -o "Dir::Etc::sourcelist=$dir/sources.list" -o "Dir::Etc::sourceparts=$dir/parts"; }
fail=0
expect() {  # what, expected, actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected '$2', got '$3'"; fail=1; else echo "ok   $1"; fi
}

printf 'deb [signed-by=/k.gpg] http://mirror.example.lan/debian/ bookworm main\n' > "$dir/sources.list"
expect "one-line source" "http://mirror.example.lan/debian" "$(mirror)"

: > "$dir/sources.list"
cat > "$dir/parts/local.sources" <<'SRC'
Types: deb
URIs: https://proxy.example.lan/deb
Suites: bookworm-updates bookworm
Components: main
SRC
cat > "$dir/parts/security.sources" <<'SRC'
Types: deb
URIs: http://security.example.lan/debian-security
Suites: bookworm-security
Components: main
SRC
expect "deb822 source" "https://proxy.example.lan/deb" "$(mirror)"

rm "$dir/parts/local.sources"
expect "no bookworm source" "http://deb.debian.org/debian" "$(mirror)"
exit $fail
