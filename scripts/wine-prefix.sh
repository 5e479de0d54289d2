# Sourced by scripts that run programs under Wine: makes a throwaway prefix in a new folder
# under /tmp, with a persistent wineserver, and removes both when the script ends.
# Sets: top (the folder), c (the prefix's C: drive on the host), wine, wineserver.
# Usage: . scripts/wine-prefix.sh NAME
top=$(mktemp -d "/tmp/glimlnch-$1.XXXXXX")
export WINEPREFIX=$top/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8
unset DISPLAY
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
trap '"$wineserver" -k >/dev/null 2>&1 || true; rm -rf "$top"' EXIT
mkdir -p "$WINEPREFIX"
"$wineserver" -p
"$wine" wineboot -i >"$top/wine.log" 2>&1
c=$WINEPREFIX/drive_c
