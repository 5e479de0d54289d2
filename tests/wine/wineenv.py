"""Wine's own programs on this machine, and how they are run: the environment they get, the
address space they need, a prefix made by wineboot, and what a prefix's server leaves behind."""
import ctypes
import os
import shutil
import subprocess

import wow64dlls
from limits import limit

WINE = os.environ.get("WINE64", "/usr/lib/wine/wine64")
WINESERVER = os.environ.get("WINESERVER", "/usr/lib/wine/wineserver")
# Of Wine's own debug output, its error messages alone ("err:" lines), into every prefix's log:
# they name what went wrong inside Wine (a window that no driver could draw, a DLL not found),
# and a failing case shows them. Its fixme and warn lines, which say nothing of a failure and
# run to megabytes, stay out.
WINEDEBUG = "-all,err+all"


def wine_env(prefix, wow64):
    """The environment of Wine's programs in prefix: this process's, with Wine's error messages
    alone, no Mono or Gecko set-up, no menu entries on this machine, the UTF-8 locale, no
    display, and Wine's 32-bit DLLs where wow64 (the 32-bit side)."""
    # Without winemenubuilder: it would write menu entries and file types for the prefix's
    # shortcuts into this machine's own folders; and Wine starts it with every server, where it
    # asks for the desktop window before the prefix's desktop process is up, and so starts one
    # of its own, which races the prefix's (see wineprefix.Wine.hold_desktop()).
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG=WINEDEBUG,
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", LANG="C.UTF-8", LC_ALL="")
    env.pop("DISPLAY", None)
    env.pop("WINEDLLPATH", None)
    if wow64:
        env["WINEDLLPATH"] = wow64dlls.WOW64_DIR
    return env


def fixed_address_space():
    """Turns off address-space randomisation for this process and every program it starts.

    Debian's wine64 has no preloader, the part of Wine that claims the fixed addresses every
    Windows process needs before anything else is placed. Its loader is a fixed-address (non-
    PIE) program at 0x7d000000, and with randomisation the kernel starts its heap anywhere in
    the gigabyte above it. Now and then that heap covers 0x7ffe0000, where every process must
    map its shared user data; Wine then ends the new process as it starts ("failed to map the
    shared user data: c0000018"), and its parent sees CreateProcess fail with
    ERROR_INTERNAL_ERROR (WinExec: 11). About one start in several thousand, which the crowded
    cases, with seventeen starts each, met now and then. Without randomisation the heap starts
    right after the loader, tens of megabytes below that page.
    """
    ADDR_NO_RANDOMIZE = 0x0040000
    libc = ctypes.CDLL(None, use_errno=True)
    current = libc.personality(0xFFFFFFFF)
    if current == -1 or libc.personality(current | ADDR_NO_RANDOMIZE) == -1:
        raise SystemExit("cannot turn off address-space randomisation: errno %d" % ctypes.get_errno())


def wineboot(prefix, env, log):
    """Makes a prefix in the folder prefix, with env (WINEPREFIX aside), and waits for all of it.
    A Wine program that finds its prefix unmade starts wineboot and waits for it five minutes at
    most, then runs on while the prefix is still being made (seen with three made at once in
    the emulated machine: a setup started after that found no system32); so the server is left
    to end with every program of the prefix, wineboot's own among them."""
    env = dict(env, WINEPREFIX=prefix)
    subprocess.run([WINE, "wineboot", "-i"], env=env, stdout=log, stderr=log, check=True, timeout=limit(120))
    subprocess.run([WINESERVER, "-w"], env=env, stdout=log, stderr=log, check=True, timeout=limit(120))


def wine_version():
    return subprocess.run([WINE, "--version"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode().strip()


def forget_server(prefix):
    """Removes the socket folder of prefix's server, which has ended, and the file that names
    it. Debian's Wine keeps the server's socket in a folder of its own under TMPDIR, named in
    the prefix's "wineserver" file."""
    named = os.path.join(prefix, "wineserver")
    try:
        with open(named) as f:
            name = f.read().strip()
        if name.startswith("wine-") and "/" not in name:
            shutil.rmtree(os.path.join(os.environ.get("TMPDIR", "/tmp"), name), ignore_errors=True)
        os.remove(named)
    except OSError:
        pass
