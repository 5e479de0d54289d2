# Sourced by scripts that run programs under Wine: makes a throwaway prefix in a new folder
# under /tmp, with a persistent wineserver, and removes both when the script ends. The set-up
# is the test programs' own (tests/wine/winetest.py): the prefix has Wine's 32-bit side (WoW64
# mode) when this machine runs 32-bit code, so that it runs the shipped i686 build as well as
# x86_64 ones; on a machine that runs none, it is 64-bit only.
# Sets: top (the folder), c (the prefix's C: drive on the host), wine (a wrapper of wine64),
# wineserver, wow64 (1 or 0), no32 (why there is no 32-bit side, when wow64 is 0), and exports
# what Wine reads.
# Usage: . scripts/wine-prefix.sh NAME
# shellcheck shell=bash
winetest="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/wine/winetest.py"
prefix_vars=$(/usr/bin/python3 "$winetest" prefix "$1") || { echo "cannot make a Wine prefix" >&2; exit 1; }
# What the assignments below set, for the scripts that source this one and use them.
# shellcheck disable=SC2034
top='' c='' wine='' wineserver='' wow64='' no32='' mode32=''
eval "$prefix_vars"
trap '/usr/bin/python3 "$winetest" remove "$top"' EXIT
