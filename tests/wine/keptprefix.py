"""The kept Wine prefixes: made once by set-up into cache folders, where 32-bit code runs, and
only read after. Every test program that needs a prefix with a 32-bit side copies one
(wineprefix.Wine) instead of making its own (75 to 90 s in the emulated machine alone, minutes
beside other work). Two kinds, each keyed by what made it:

  wow64     this machine's Wine with Wine's 32-bit DLLs (wow64dlls), in KEPT_DIR;
  classic   the root with classic 32-bit Wine's (debianroot.CLASSIC), made by its Wine, at the
            same path inside that root.

Set-up's step where 32-bit code runs (prepare() sends it there) is this file run as a program:

    python3 tests/wine/keptprefix.py make KEPT CLASSIC      both, side by side ("-" for none)
    python3 tests/wine/keptprefix.py make-one [--classic] FOLDER
"""
import argparse
import filecmp
import glob
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile

import cache
import debianroot
import wow64dlls
from checkout import ROOT
from wineenv import fixed_address_space, forget_server, wine_env, wine_version, wineboot

KEPT_DIR = cache.folder("prefix", "GLIMLNCH_PREFIX_DIR")
THIS = os.path.abspath(__file__)
# A made prefix is 1.3 GB, and all but 20 MB of it are copies of Wine's own Windows files
# (its system32 and syswow64). So it leaves the machine that made it as what is its own, in
# OWN, and a list of which of Wine's files each other file is a copy of, in COPIES; unpack()
# puts it together where the cache folder lies. Out of the emulated machine, whose writes to
# this machine's disk go file by file over its file sharing, the whole copy took 4 minutes.
OWN = "own.tar"
COPIES = "copies.txt"
WHAT = {False: "the Wine prefix with the 32-bit side", True: "the Wine prefix in the root with classic 32-bit Wine"}


def folder(classic):
    """Where the kept prefix of a kind lies, as this machine sees it."""
    return debianroot.CLASSIC.root() + KEPT_DIR if classic else KEPT_DIR


def key(classic, root_key=None):
    """What the kept prefix of a kind is made from: this Wine and its 32-bit DLLs, or the root
    with classic Wine (root_key, where the root's own key is read from inside it); and the
    code that makes it."""
    made_by = cache.source(make_one, pack, unpack, wine_files, wine_env, wineboot, fixed_address_space, forget_server)
    if classic:
        return "in the root %s\nmade by %s\n" % (
            root_key if root_key is not None else cache.key_of(debianroot.CLASSIC.folder), made_by)
    return "%s\n32-bit DLLs: %s\nmade by %s\n" % (wine_version(), cache.key_of(wow64dlls.WOW64_DIR), made_by)


def template(classic):
    """The kept prefix of a kind to copy, where it was made from what is at hand; else None. The
    classic one is seen from inside its root, the only place its Wine runs."""
    if not classic:
        return os.path.join(KEPT_DIR, "prefix") if cache.current(KEPT_DIR, key(False)) else None
    try:
        with open("/" + cache.KEY_FILE) as f:
            root_key = f.read()
    except OSError:
        raise SystemExit("a prefix of classic Wine was asked for outside its root (no /%s here)" % cache.KEY_FILE)
    return os.path.join(KEPT_DIR, "prefix") if cache.current(KEPT_DIR, key(True, root_key)) else None


def prepare(run):
    """Set-up's part: each kept prefix made unless it is there from what is at hand, both at
    once, by run(command, name, writable=, time_limit=) (the router's: where 32-bit code
    runs; in the emulated machine, one guest), then put together here. Answers 0."""
    with cache.making(folder(False), key(False), WHAT[False]) as kept, \
            cache.making(folder(True), key(True), WHAT[True]) as classic:
        if not kept and not classic:
            return 0
        code = run([sys.executable, THIS, "make", kept or "-", classic or "-"], "the Wine prefixes that the test "
                   "programs copy", writable=[p for p in (kept, classic) if p], time_limit=900)
        if code:
            raise SystemExit("setup: cannot make the Wine prefixes (exit %d)" % code)
        if kept:
            unpack(kept)
        if classic:
            unpack(classic, debianroot.CLASSIC.root())
    return 0


def make_both(kept, classic):
    """Where 32-bit code runs (here): the prefix with the 32-bit side into the folder kept, and
    the one in the root with classic Wine into the folder classic, side by side; "-" for none."""
    jobs = []
    if kept != "-":
        jobs.append(subprocess.Popen([sys.executable, THIS, "make-one", kept]))
    code = 0
    if classic != "-":
        inside = "/tmp/made-prefix"
        code = debianroot.enter(debianroot.CLASSIC, ["python3", os.path.relpath(THIS, ROOT), "make-one",
                                                     "--classic", inside], binds=[(classic, inside)])
        if code:
            print("%s: not made (exit %d)" % (WHAT[True], code))
    for job in jobs:
        if job.wait():
            print("%s: not made (exit %d)" % (WHAT[False], job.returncode))
            code = code or job.returncode
    return code


def make_one(into, classic):
    """Makes the prefix that the test programs copy into the folder into, packed (where 32-bit
    code runs): with the 32-bit side, or with classic, by the Wine of the root it runs in."""
    fixed_address_space()
    # Made on this machine's /tmp and packed once it is whole: in the emulated machine the
    # cache folder is this machine's disk, written over 9p, and wineboot's thousands of small
    # writes there took 241 s.
    work = tempfile.mkdtemp(prefix="glimlnch-keep-")
    made = os.path.join(work, "prefix")
    try:
        os.mkdir(made)
        env = wine_env(made, wow64=not classic)
        with open(os.path.join(into, "wine.log"), "wb") as log:
            try:
                wineboot(made, env, log)
            finally:
                forget_server(made)
        if not os.path.isfile(os.path.join(made, "drive_c", "windows", "syswow64", "kernel32.dll")):
            raise SystemExit("the prefix made has no 32-bit side; see " + os.path.join(into, "wine.log"))
        pack(made, into)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def wine_files():
    """Wine's own Windows files here, by (name, size): a list of their paths."""
    found = {}
    folders = glob.glob("/usr/lib/*/wine/*-windows") + [os.path.join(wow64dlls.WOW64_DIR, "i386-windows")]
    for top in folders:
        for name in sorted(os.listdir(top)) if os.path.isdir(top) else []:
            path = os.path.join(top, name)
            if os.path.isfile(path) and not os.path.islink(path):
                found.setdefault((name, os.path.getsize(path)), []).append(path)
    return found


def pack(made, into):
    """The prefix in the folder made into OWN and COPIES in the folder into (unpack() makes
    into/prefix of them)."""
    ours = wine_files()
    copied = set()
    with open(os.path.join(into, COPIES), "w") as copies:
        for top, names, files in os.walk(made):
            names.sort()
            for name in sorted(files):
                path = os.path.join(top, name)
                if os.path.islink(path):
                    continue
                size = os.path.getsize(path)
                source = next((c for c in ours.get((name, size), ()) if filecmp.cmp(c, path, shallow=False)), None)
                if source:
                    relative = os.path.relpath(path, made)
                    copied.add(os.path.join("prefix", relative))
                    status = os.stat(path)
                    copies.write("%s\t%s\t%d\t%o\t%d\n" % (relative, source, size, status.st_mode & 0o7777,
                                                          status.st_mtime_ns))
    with tarfile.open(os.path.join(into, OWN), "w") as tar:
        tar.add(made, arcname="prefix", filter=lambda member: None if member.name in copied else member)


def unpack(into, root="/"):
    """Makes the prefix into/prefix of what pack() left in the folder into; root is where the
    files that pack() saw lie here (a root's folder, for a prefix made in it)."""
    with tarfile.open(os.path.join(into, OWN)) as tar:
        folders = [m for m in tar.getmembers() if m.isdir()]
        # Made here by this code: every member as it was (the "fully_trusted" of newer Pythons).
        tar.extractall(into, **({"filter": "fully_trusted"} if hasattr(tarfile, "fully_trusted_filter") else {}))
    with open(os.path.join(into, COPIES)) as copies:
        for line in copies:
            relative, source, size, mode, mtime = line.rstrip("\n").split("\t")
            target = os.path.join(into, "prefix", relative)
            source = os.path.join(root, source.lstrip("/"))
            # Wine's file as it was seen where the prefix was made, not another version of it.
            if os.path.getsize(source) != int(size):
                raise SystemExit("cannot put the prefix together: %s is %d bytes here, %s where %s was made"
                                 % (source, os.path.getsize(source), size, relative))
            shutil.copyfile(source, target)
            os.chmod(target, int(mode, 8))
            os.utime(target, ns=(int(mtime), int(mtime)))
    # Each folder's time as it was made, which the files put in afterwards changed.
    for member in folders:
        os.utime(os.path.join(into, member.name), (member.mtime, member.mtime))
    os.remove(os.path.join(into, OWN))
    os.remove(os.path.join(into, COPIES))


def main(argv):
    parser = argparse.ArgumentParser(prog="keptprefix.py", description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="step", required=True)
    both = sub.add_parser("make", help="both kept prefixes, side by side, packed (set-up unpacks them)")
    both.add_argument("kept", help="the folder for the one with the 32-bit side, or -")
    both.add_argument("classic", help="the folder for the classic root's, or -")
    one = sub.add_parser("make-one", help="one kept prefix, packed, by the Wine at hand")
    one.add_argument("--classic", action="store_true", help="in the root with classic Wine, by its Wine")
    one.add_argument("folder")
    options = parser.parse_args(argv[1:])
    # Stopped from outside, it ends as by an exception, so that the prefix being made and its
    # server go as on any other way out.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda n, _: sys.exit(128 + n))
    if options.step == "make":
        return make_both(options.kept, options.classic)
    make_one(options.folder, options.classic)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
