# Sourced by scripts that run programs under Wine: makes a throwaway prefix in a new folder
# under /tmp, with a persistent wineserver, and removes both when the script ends. The prefix
# has Wine's 32-bit side (WoW64 mode), so it runs the shipped i686 build as well as x86_64 ones.
# Sets: top (the folder), c (the prefix's C: drive on the host), wine (a wrapper of wine64),
# wineserver.
# Usage: . scripts/wine-prefix.sh NAME
. "$(dirname "${BASH_SOURCE[0]}")/wow64.sh"
[ -f "$wow64_dir/i386-windows/kernel32.dll" ] || { echo "Wine's 32-bit DLLs are not in $wow64_dir (run scripts/setup)" >&2; exit 1; }
top=$(mktemp -d "/tmp/glimlnch-$1.XXXXXX")
export WINEPREFIX=$top/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8 WINEDLLPATH=$wow64_dir
unset DISPLAY
wineserver=/usr/lib/wine/wineserver
# Debian's Wine keeps the server's socket in a folder of its own, named in the prefix's
# "wineserver" file; it goes with the prefix.
trap '"$wineserver" -k >/dev/null 2>&1 || true
      s=$(cat "$WINEPREFIX/wineserver" 2>/dev/null || true)
      case $s in wine-*) rm -rf "${TMPDIR:-/tmp}/$s" ;; esac
      rm -rf "$top"' EXIT
mkdir -p "$WINEPREFIX"
# Wine runs without address-space randomisation: Debian's wine64 has no preloader to claim the
# fixed addresses a Windows process needs, and a randomly placed heap of its fixed-address
# loader now and then covers the shared user data page, which ends the new process as it starts
# (tests/wine/winetest.py says more). Programs Wine starts inherit the setting.
wine=$top/wine64
printf '#!/bin/sh\nexec setarch %s -R /usr/lib/wine/wine64 "$@"\n' "$(uname -m)" >"$wine"
chmod +x "$wine"
"$wineserver" -p
"$wine" wineboot -i >"$top/wine.log" 2>&1
c=$WINEPREFIX/drive_c
# Without the 32-bit side a 32-bit program "runs" with exit code 0 and does nothing.
[ -f "$c/windows/syswow64/kernel32.dll" ] || { echo "the Wine prefix has no 32-bit side" >&2; exit 1; }
