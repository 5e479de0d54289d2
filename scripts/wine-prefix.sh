# Sourced by scripts that run programs under Wine: makes a throwaway prefix in a new folder
# under /tmp, with a persistent wineserver, and removes both when the script ends. The set-up
# is the test programs' own (tests/wine/wineprefix.py): the prefix has Wine's 32-bit side (WoW64
# mode) where 32-bit code runs here, so that it runs the shipped i686 build as well as x86_64
# ones; elsewhere it is 64-bit only.
# Sets: top (the folder), c (the prefix's C: drive on the host), wine (a wrapper of wine64),
# wineserver, wow64 (1 or 0), and exports what Wine reads.
# Usage: . scripts/wine-prefix.sh NAME
# shellcheck shell=bash
front="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/wine/front.py"
prefix_vars=$(/usr/bin/python3 "$front" prefix "$1") || { echo "cannot make a Wine prefix" >&2; exit 1; }
# What the assignments below set, for the scripts that source this one and use them.
# shellcheck disable=SC2034
top='' c='' wine='' wineserver='' wow64=''
eval "$prefix_vars"
trap '/usr/bin/python3 "$front" remove "$top"' EXIT
