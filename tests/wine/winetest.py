"""The shell scripts' way into what the Wine test programs share, which lives in the modules
beside this one, each named for what it holds: machine32 (where 32-bit code runs: the probe,
the emulated machine, the root with classic 32-bit Wine), wineprefix (the Wine prefix and the
helper programs), records (the recorder's records), report (the pass/fail/skip report) and
checkout (where the checkout is, and its version):
    winetest.py probe            how 32-bit code runs here: "native" (exit 0), "emulated: WHY" (exit 3,
                                 in the emulated machine below) or "none: WHY" (exit 1); exit 2 when
                                 the probe itself fails
    winetest.py wow64-dir        where Wine's 32-bit DLLs are kept
    winetest.py vm-prepare       fetches the emulated machine's kernel and makes its initramfs, into
                                 the cache folder, when they are missing
    winetest.py vm [--time-limit S] [--writable DIR]... [--memory SIZE] [--times] [--say NAME] -- COMMAND...
                                 runs COMMAND in the emulated machine and exits with its exit code;
                                 with --times, then says where the time went (the guest's start,
                                 the command, the power-off); on any machine, since its kernel runs
                                 32-bit code: the way to try what a machine that runs 32-bit code
                                 does (scripts/test --as-native)
    winetest.py run32 [the same options] -- COMMAND...
                                 runs COMMAND where 32-bit code runs: here, or in the emulated
                                 machine (saying so, for NAME); the one place that tells them apart
    winetest.py classic-prepare  makes the root with classic 32-bit Wine, into the cache folder, when
                                 it is missing or was made from another recipe
    winetest.py prefix-keep      makes the prefix with the 32-bit side that the test programs copy,
                                 into its cache folder, when it is missing or was made from another
                                 Wine (in the emulated machine, where this kernel runs no 32-bit code)
    winetest.py prefixes-keep    makes both kept prefixes, each when missing: the one above, and the
                                 one in the root with classic 32-bit Wine, by its Wine, for the pages
                                 test, the root first (classic-prepare); in the emulated machine the
                                 two are made in one guest, the second begun once the root is whole
    winetest.py prefixes-guest SIGNAL STAGE
                                 that guest's side (prefixes-keep starts it there)
    winetest.py prefix NAME      makes a prefix (with the 32-bit side when the machine runs
                                 32-bit code) and prints shell assignments for it
    winetest.py remove TOP       stops its wineserver and removes it
    winetest.py progress PID DIR BEGAN NAME...
                                 while process PID (the 32-bit runs) goes on, shows how far each
                                 suite NAME has got, from DIR/NAME.log as the guest writes it:
                                 cases done out of cases, and the minutes since BEGAN (seconds
                                 since the epoch); on a terminal one line rewritten in place, else
                                 a line when a count changed, at most one a minute
"""
import contextlib
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from machine32 import (CLASSIC_DIR, EMULATED, IN_CLASSIC, IN_VM, NATIVE, NONE, ProbeBroken, classic_missing,
                       classic_prepare, run_classic, run_in_vm, run_where_32bit, say_emulated, say_vm_times,
                       thirty_two_bit, vm_prepare, VM_MEMORY)
from wineprefix import KEPT_DIR, WOW64_DIR, keep_prefix, kept_prefix, remove_prefix, shell_prefix


def main(argv):
    if argv[1:2] == ["probe"] and len(argv) == 2:
        try:
            mode, why = thirty_two_bit()
        except ProbeBroken as e:
            print(e.code, file=sys.stderr)
            return 2
        print("native: this machine runs 32-bit code" if mode == NATIVE else "%s: %s" % (mode, why))
        return {NATIVE: 0, NONE: 1, EMULATED: 3}[mode]
    if argv[1:2] == ["wow64-dir"] and len(argv) == 2:
        print(WOW64_DIR)
        return 0
    if argv[1:2] == ["vm-prepare"] and len(argv) == 2:
        vm_prepare()
        return 0
    if argv[1:2] in (["vm"], ["run32"]) and "--" in argv:
        options = argv[2:argv.index("--")]
        command = argv[argv.index("--") + 1:]
        times = "--times" in options
        options = [o for o in options if o != "--times"]
        pairs = list(zip(options[::2], options[1::2]))
        settings = dict(pairs)
        if len(options) % 2 or set(settings) - {"--time-limit", "--writable", "--memory", "--say"} or not command:
            return usage()
        writable = [v for k, v in pairs if k == "--writable"]
        limits = dict(time_limit=float(settings.get("--time-limit", 7200)), memory=settings.get("--memory", VM_MEMORY))
        if argv[1] == "run32":
            return run_where_32bit(command, name=settings.get("--say"), writable=writable, times=times, **limits)
        if settings.get("--say"):
            print("%s: runs in the emulated machine" % settings["--say"])
        code = run_in_vm(command, writable=writable, **limits)[0]
        if times:
            say_vm_times()
        return code
    if argv[1:2] == ["classic-prepare"] and len(argv) == 2:
        classic_prepare()
        return 0
    if argv[1:2] == ["prefix-keep"] and len(argv) == 2:
        if IN_VM or IN_CLASSIC:  # for the machine outside, which holds the lock
            keep_prefix()
            return 0
        mode, why = thirty_two_bit()
        if mode == NONE:
            return 0
        os.makedirs(KEPT_DIR, exist_ok=True)
        # Set-ups at once take turns: the second finds the prefix made.
        with open(KEPT_DIR + ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if kept_prefix():
                return 0
            if mode == NATIVE:
                keep_prefix()
                return 0
            return run_in_vm([sys.executable, os.path.abspath(__file__), "prefix-keep"], writable=[KEPT_DIR])[0]
    if argv[1:2] == ["prefixes-keep"] and len(argv) == 2:
        return keep_prefixes()
    if argv[1:2] == ["prefixes-guest"] and len(argv) == 4:
        return guest_prefixes(argv[2], argv[3])
    if argv[1:2] == ["prefix"] and len(argv) == 3:
        shell_prefix(argv[2])
        return 0
    if argv[1:2] == ["remove"] and len(argv) == 3:
        remove_prefix(argv[2])
        return 0
    if argv[1:2] == ["progress"] and len(argv) >= 6:
        progress(int(argv[2]), argv[3], float(argv[4]), argv[5:])
        return 0
    return usage()


def _running(pid):
    """Whether process pid runs still (one that ended but was not waited for yet does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def _count(path):
    """(cases done, cases to run or None) in a suite's log as written so far."""
    try:
        with open(path, "rb") as f:
            text = f.read()
    except OSError:
        return 0, None
    to_run = re.findall(rb"^cases to run: (\d+)$", text, re.M)
    done = len(re.findall(rb"^(?:ok  |FAIL|skip) ", text, re.M))
    return done, sum(int(n) for n in to_run) if to_run else None


def progress(pid, folder, began, names, poll=2, quiet_for=60):
    terminal = sys.stdout.isatty()
    shown, shown_at = None, 0.0
    while _running(pid):
        counts = tuple(_count(os.path.join(folder, name + ".log")) for name in names)
        minutes = (time.time() - began) / 60
        line = "(32-bit runs, %.0f min: %s)" % (minutes, ", ".join(
            "%s %d/%s" % (name, done, "?" if total is None else total) for name, (done, total) in zip(names, counts)))
        if terminal:
            sys.stdout.write("\r\033[K" + line)
            sys.stdout.flush()
        elif counts != shown and time.time() - shown_at >= quiet_for:
            print(line)
            sys.stdout.flush()
            shown, shown_at = counts, time.time()
        time.sleep(poll)
    if terminal:
        sys.stdout.write("\r\033[K")
        sys.stdout.flush()


# What the pages test's prefix is said to be, where it is made, and the command in the root
# with classic Wine that makes it.
CLASSIC_PREFIX = "the prefix that the pages test copies"
CLASSIC_KEEP = ["python3", "tests/wine/winetest.py", "prefix-keep"]
# The root's kept prefix, as its Wine sees it (KEPT_DIR), and as this machine does.
CLASSIC_KEPT = CLASSIC_DIR + KEPT_DIR
# How the machine outside tells the guest that the root is whole: a file of one of these names.
GO, SKIP = "go", "skip"


def keep_prefixes():
    """Both kept prefixes, and the root the second lives in, each made when missing. In the
    emulated machine, the first beside the making of the root here, then the second, they took
    about 5 minutes and 3 more; both at once in one guest, about 5. So where both are to be
    made there, one guest makes the first at once and the second as soon as the root is whole."""
    mode = thirty_two_bit()[0]
    if mode == NONE:
        return 0
    if mode == EMULATED:
        os.makedirs(KEPT_DIR, exist_ok=True)
        with open(KEPT_DIR + ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not kept_prefix():
                return _both_in_one_guest()
    keeping = subprocess.Popen([sys.executable, os.path.abspath(__file__), "prefix-keep"])
    rooted = _root()
    kept = keeping.wait()
    if kept:
        print("cannot make the Wine prefix with the 32-bit side", file=sys.stderr)
    if not rooted:
        return 1
    with _classic_kept_lock():
        if os.path.isfile(os.path.join(CLASSIC_KEPT, "recipe")):
            return kept
        made = run_classic(CLASSIC_PREFIX, CLASSIC_KEEP, writable=[CLASSIC_KEPT])
    if made:
        print("cannot make the Wine prefix in the root with classic 32-bit Wine", file=sys.stderr)
    return kept or made


def _root():
    """Makes the root with classic Wine where missing (or waits for the set-up making it):
    whether it is whole."""
    try:
        classic_prepare()
    except (subprocess.CalledProcessError, OSError) as e:
        print("cannot make the root with classic 32-bit Wine: %s" % e, file=sys.stderr)
        return False
    return not classic_missing()


@contextlib.contextmanager
def _classic_kept_lock():
    """Set-ups at once take turns at the root's kept prefix: the second finds it made. The root
    is made anew, and this with it, when its recipe changes: a kept prefix in it is its own
    Wine's."""
    os.makedirs(CLASSIC_KEPT, exist_ok=True)
    with open(CLASSIC_KEPT + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def _both_in_one_guest():
    """Both prefixes in one emulated machine (the caller holds the first's lock): the guest makes
    the first at once and waits for a word from here about the second. The root is made here
    meanwhile; the guest looks at it only once it is whole, so the guest's cache of this
    machine's files never holds an older view of it. The root's prefix is made into a folder
    beside the root, bound in its place in the guest, and moved into the root once whole, while
    the root's lock is still held."""
    stage = CLASSIC_DIR + "-prefix.part"
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(stage)
    signal = tempfile.mkdtemp(prefix="glimlnch-root-")
    outcome = {}
    guest_done = threading.Event()

    def say(word):
        with open(os.path.join(signal, word + ".part"), "w"):
            pass
        os.rename(os.path.join(signal, word + ".part"), os.path.join(signal, word))
        return word

    def root():
        said = None
        try:
            outcome["rooted"] = _root()
            if outcome["rooted"]:
                with _classic_kept_lock():
                    said = say(SKIP if os.path.isfile(os.path.join(CLASSIC_KEPT, "recipe")) else GO)
                    guest_done.wait()
                    if said == GO and os.path.isfile(os.path.join(stage, "recipe")):
                        shutil.rmtree(CLASSIC_KEPT)
                        os.rename(stage, CLASSIC_KEPT)
        finally:
            if said is None:
                say(SKIP)

    rooting = threading.Thread(target=root)
    rooting.start()
    code = 1
    try:
        say_emulated("the prefixes that the test programs copy", thirty_two_bit()[1])
        code = run_in_vm([sys.executable, os.path.abspath(__file__), "prefixes-guest", signal, stage],
                         writable=[KEPT_DIR, signal, stage])[0]
    finally:
        guest_done.set()
        rooting.join()
        shutil.rmtree(signal, ignore_errors=True)
        shutil.rmtree(stage, ignore_errors=True)
    if code:
        print("cannot make the Wine prefixes in the emulated machine (exit %d)" % code, file=sys.stderr)
    return 0 if code == 0 and outcome.get("rooted") else 1


def guest_prefixes(signal, stage):
    """The guest's side of _both_in_one_guest(): the prefix with the 32-bit side at once, and,
    once the word from outside is GO, the root's own, made into stage."""
    keeping = subprocess.Popen([sys.executable, os.path.abspath(__file__), "prefix-keep"])
    while not any(os.path.exists(os.path.join(signal, word)) for word in (GO, SKIP)):
        time.sleep(1)
    made = 0
    if os.path.exists(os.path.join(signal, GO)):
        made = run_classic(None, CLASSIC_KEEP, binds=[(stage, KEPT_DIR)])
        if made:
            print("%s: not made (exit %d)" % (CLASSIC_PREFIX, made))
    kept = keeping.wait()
    if kept:
        print("the prefix with the 32-bit side: not made (exit %d)" % kept)
    return kept or made


def usage():
    print("usage: winetest.py probe | wow64-dir | vm-prepare | vm|run32 [--time-limit S] [--writable DIR]... [--memory SIZE] "
          "[--times] [--say NAME] -- COMMAND... | classic-prepare | prefix-keep | prefixes-keep | prefix NAME | remove TOP "
          "| progress PID DIR BEGAN NAME...", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
