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
    winetest.py vm [--time-limit S] [--writable DIR] [--memory SIZE] [--times] -- COMMAND...
                                 runs COMMAND in the emulated machine and exits with its exit code;
                                 with --times, then says where the time went (the guest's start,
                                 the command, the power-off)
    winetest.py say NAME         the line that says NAME runs in the emulated machine, and why
    winetest.py classic-prepare  makes the root with classic 32-bit Wine, into the cache folder, when
                                 it is missing or was made from another recipe
    winetest.py prefix-keep      makes the prefix with the 32-bit side that the test programs copy,
                                 into its cache folder, when it is missing or was made from another
                                 Wine (in the emulated machine, where this kernel runs no 32-bit code)
    winetest.py classic-prefix-keep
                                 the same in the root with classic 32-bit Wine, by its Wine, for the
                                 pages test (where the root can be had)
    winetest.py prefix NAME      makes a prefix (with the 32-bit side when the machine runs
                                 32-bit code) and prints shell assignments for it
    winetest.py remove TOP       stops its wineserver and removes it
"""
import fcntl
import os
import sys

from machine32 import (CLASSIC_DIR, EMULATED, IN_CLASSIC, IN_VM, NATIVE, NONE, ProbeBroken, classic_missing,
                       classic_prepare, run_classic, run_in_vm, say_emulated, thirty_two_bit, vm_prepare, vm_times,
                       VM_MEMORY)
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
    if argv[1:2] == ["vm"] and "--" in argv:
        options = argv[2:argv.index("--")]
        command = argv[argv.index("--") + 1:]
        times = "--times" in options
        options = [o for o in options if o != "--times"]
        settings = dict(zip(options[::2], options[1::2]))
        if len(options) % 2 or set(settings) - {"--time-limit", "--writable", "--memory"} or not command:
            return usage()
        writable = [settings["--writable"]] if "--writable" in settings else []
        code = run_in_vm(command, writable=writable, time_limit=float(settings.get("--time-limit", 7200)),
                         memory=settings.get("--memory", VM_MEMORY))[0]
        if times:
            print("emulated machine: " + ", ".join("%s %s" % (what, "?" if vm_times[key] is None else "%.0f s" % vm_times[key])
                                                   for key, what in (("up", "up and the command begun in"),
                                                                     ("command", "the command took"),
                                                                     ("off", "powered off in"), ("all", "in all"))))
        return code
    if argv[1:2] == ["classic-prepare"] and len(argv) == 2:
        classic_prepare()
        return 0
    if argv[1:2] == ["say"] and len(argv) == 3:
        say_emulated(argv[2], thirty_two_bit()[1])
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
    if argv[1:2] == ["classic-prefix-keep"] and len(argv) == 2:
        if classic_missing():
            return 0
        # The root is made anew, and this with it, when its recipe changes: a kept prefix in it
        # is its own Wine's.
        kept = CLASSIC_DIR + KEPT_DIR
        os.makedirs(kept, exist_ok=True)
        with open(kept + ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if os.path.isfile(os.path.join(kept, "recipe")):
                return 0
            return run_classic("the prefix that the pages test copies", ["python3", "tests/wine/winetest.py", "prefix-keep"],
                               writable=[kept])
    if argv[1:2] == ["prefix"] and len(argv) == 3:
        shell_prefix(argv[2])
        return 0
    if argv[1:2] == ["remove"] and len(argv) == 3:
        remove_prefix(argv[2])
        return 0
    return usage()


def usage():
    print("usage: winetest.py probe | wow64-dir | vm-prepare | vm [--time-limit S] [--writable DIR] [--memory SIZE] [--times] "
          "-- COMMAND... | say NAME | classic-prepare | prefix-keep | classic-prefix-keep | prefix NAME | remove TOP", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
