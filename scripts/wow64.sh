# Where scripts/setup keeps Wine's 32-bit Windows DLLs; WINEDLLPATH points there.
# GLIMLNCH_WOW64_DIR moves it. tests/wine/run has the same default.
wow64_dir=${GLIMLNCH_WOW64_DIR:-/var/cache/glimlnch/wow64}
