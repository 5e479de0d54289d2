"""The steps scripts/emulated-times times, where 32-bit code runs (the emulated machine, or here):
    bench/emulated_steps.py ROUNDS"""
import os, shutil, statistics, subprocess, sys, tempfile, time
sys.path.insert(0, "tests/wine")
from keptprefix import template
from wineenv import WINE, WINESERVER, fixed_address_space, forget_server, wine_env
from wineprefix import copy_prefix

rounds = int(sys.argv[1])


def timed(step, *args, **kwargs):
    began = time.perf_counter()
    step(*args, **kwargs)
    return time.perf_counter() - began


def read_tree(top):
    size = 0
    for folder, _, files in os.walk(top):
        for name in files:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    while chunk := f.read(1 << 20):
                        size += len(chunk)
    return size


# Wine's own 64-bit files, which every Wine start reads.
wine_files = "/usr/lib/x86_64-linux-gnu/wine"
began = time.perf_counter()
size = read_tree(wine_files)
cold = time.perf_counter() - began
print("reading Wine's own files (%d MB): %.1f s the first time, %.1f s again"
      % (size >> 20, cold, timed(read_tree, wine_files)))
work = tempfile.mkdtemp(prefix="glimlnch-times-")
try:
    kept = template(classic=False)
    if not kept:
        raise SystemExit("no kept prefix (run scripts/setup)")
    prefix = os.path.join(work, "prefix")
    os.mkdir(prefix)
    print("copying the kept prefix (its Wine folders linked): %.1f s" % timed(copy_prefix, kept, prefix))
    fixed_address_space()
    env = wine_env(prefix, wow64=True)
    quiet = dict(env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print("the Wine server's start: %.1f s" % timed(subprocess.run, [WINESERVER, "-p"], check=True, **quiet))
    # The launcher with a screensaver that is not there: its whole sequence, no child started.
    with open(os.path.join(prefix, "drive_c", "windows", "glimmora.ini"), "w", newline="") as f:
        f.write("[PATHS]\r\nSaverPath=C:\\nowhere\\GLIMMORA.SCR\r\n")
    programs = {"nothing": [WINE, "build/i686/bench/noop.exe"],
                "launcher": [WINE, "build/i686/glimlnch.exe", "C:\\Data\\item.dat"]}
    first = {name: timed(subprocess.run, command, **quiet) for name, command in programs.items()}
    times = {name: [] for name in programs}
    for _ in range(rounds):
        for name, command in programs.items():
            times[name].append(timed(subprocess.run, command, **quiet))
    floor = statistics.median(times["nothing"])
    print("a 32-bit program that does nothing, under Wine: %.1f s the first time, then %.2f s (median of %d)"
          % (first["nothing"], floor, rounds))
    print("the launcher's own run on top of that: %+.2f s (median %.2f s)"
          % (statistics.median(times["launcher"]) - floor, statistics.median(times["launcher"])))
    subprocess.run([WINESERVER, "-k"], **quiet)
    subprocess.run([WINESERVER, "-w"], **quiet)
    forget_server(prefix)
finally:
    shutil.rmtree(work, ignore_errors=True)
