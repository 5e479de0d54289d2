# Sourced by scripts that run programs under Wine: makes a throwaway prefix in a new folder
# under /tmp, with a persistent wineserver, and removes both when the script ends. The prefix
# has Wine's 32-bit side (WoW64 mode), so it runs the shipped i686 build as well as x86_64 ones.
# Sets: top (the folder), c (the prefix's C: drive on the host), wine, wineserver.
# Usage: . scripts/wine-prefix.sh NAME
. "$(dirname "${BASH_SOURCE[0]}")/wow64.sh"
[ -f "$wow64_dir/i386-windows/kernel32.dll" ] || { echo "Wine's 32-bit DLLs are not in $wow64_dir (run scripts/setup)" >&2; exit 1; }
top=$(mktemp -d "/tmp/glimlnch-$1.XXXXXX")
export WINEPREFIX=$top/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8 WINEDLLPATH=$wow64_dir
unset DISPLAY
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
trap '"$wineserver" -k >/dev/null 2>&1 || true; rm -rf "$top"' EXIT
mkdir -p "$WINEPREFIX"
"$wineserver" -p
"$wine" wineboot -i >"$top/wine.log" 2>&1
c=$WINEPREFIX/drive_c
# Without the 32-bit side a 32-bit program "runs" with exit code 0 and does nothing.
[ -f "$c/windows/syswow64/kernel32.dll" ] || { echo "the Wine prefix has no 32-bit side" >&2; exit 1; }
