# Sourced by scripts that run programs under Wine: makes a throwaway prefix in a new folder
# under /tmp, with a persistent wineserver, and removes both when the script ends. The set-up
# is the test programs' own (tests/wine/wineprefix.py); with --wow64 the prefix has Wine's
# 32-bit side (WoW64 mode), for the shipped i686 build, which the caller runs only where the
# router says 32-bit code runs.
# Sets: top (the folder), c (the prefix's C: drive on the host), wine (a wrapper of wine64),
# wineserver, and exports what Wine reads.
# Usage: . scripts/wine-prefix.sh NAME [--wow64]
# shellcheck shell=bash
front="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/wine/front.py"
prefix_vars=$(/usr/bin/python3 "$front" prefix "$@") || { echo "cannot make a Wine prefix" >&2; exit 1; }
# What the assignments below set, for the scripts that source this one and use them.
# shellcheck disable=SC2034
top='' c='' wine='' wineserver=''
eval "$prefix_vars"
trap '/usr/bin/python3 "$front" remove "$top"' EXIT
