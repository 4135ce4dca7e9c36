#!/bin/sh
# Runs a Windows program under wine64 with a prefix inside the build folder
# (TESVO_WINEPREFIX, else ./wineprefix of the current folder) and wine's own
# messages off. The first run makes the prefix (about 20 s).
for loader in /usr/lib/wine/wine64 /usr/lib/x86_64-linux-gnu/wine/wine64; do
  [ -x "$loader" ] && break
done
[ -x "$loader" ] || loader=$(command -v wine64 || command -v wine)
export WINEDEBUG=-all
export WINEPREFIX="${TESVO_WINEPREFIX:-$PWD/wineprefix}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec "$loader" "$@"
