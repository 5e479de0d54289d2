"""A throwaway Wine prefix with a persistent wineserver (and Wine's 32-bit side, for WoW64
runs), and the 64-bit helper programs that start and inspect what runs in it."""
import ctypes
import filecmp
import glob
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tarfile
import tempfile
import time

import cache
from checkout import ROOT
from debianroot import CLASSIC, IN_ROOT
from limits import limit, run_within
from records import STARTF_USESHOWWINDOW, read_result
from report import WINE_ERRORS, err_lines

HELPERS = os.environ.get("GLIMTEST_HELPERS", os.path.join(ROOT, "build", "x86_64", "tests", "wine"))
RECORDER = os.path.join(HELPERS, "recorder.exe")
STARTER = os.path.join(HELPERS, "starter.exe")
WINE = os.environ.get("WINE64", "/usr/lib/wine/wine64")
WINESERVER = os.environ.get("WINESERVER", "/usr/lib/wine/wineserver")
# Wine's 32-bit Windows DLLs, where set-up puts them (prepare_wow64()).
WOW64_DIR = cache.folder("wow64", "GLIMLNCH_WOW64_DIR")
# A prefix with the 32-bit side, made once by set-up (make_kept(), router.prepare()) beside Wine's 32-bit
# DLLs and only read after: every test program that needs such a prefix copies it, where it was
# made by the Wine and the DLLs at hand, instead of making its own (75 to 90 s in the emulated
# machine alone, minutes beside other work). The root with classic Wine has its own, made by its
# Wine, at the same path inside it.
KEPT_DIR = cache.folder("prefix", "GLIMLNCH_PREFIX_DIR")
# Inside the root with classic Wine, whose Wine has a 32-bit side of its own.
IN_CLASSIC = IN_ROOT == CLASSIC.name
# Where every recorder writes its record.
LOG_DIR = "C:\\glimtest\\log"
# Where the starter writes what came of a run, and where it reads a long command line from.
RESULT = "C:\\glimtest\\result.txt"
COMMAND_LINE = "C:\\glimtest\\cmdline.hex"
# Where the starter's query forms (--short, --values, --link) write their answer, and where
# its --batch form reads the queries it answers at once.
QUERY = "C:\\glimtest\\query.txt"
QUERIES = "C:\\glimtest\\queries.txt"
# Where the starter's --desktop form says that the desktop is up.
DESKTOP_READY = "C:\\glimtest\\desktop.txt"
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
    # of its own, which races the prefix's (see Wine.hold_desktop()).
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG=WINEDEBUG,
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", LANG="C.UTF-8", LC_ALL="")
    env.pop("DISPLAY", None)
    env.pop("WINEDLLPATH", None)
    if wow64:
        env["WINEDLLPATH"] = WOW64_DIR
    return env


def pe_kind(path):
    """"i686" or "x86_64", from the machine field of the file's PE header."""
    with open(path, "rb") as f:
        data = f.read(4096)
    if data[:2] != b"MZ":
        raise SystemExit(path + " is not a Windows program")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise SystemExit(path + " has no PE header")
    machine = struct.unpack_from("<H", data, pe + 4)[0]
    kinds = {0x14C: "i686", 0x8664: "x86_64"}
    if machine not in kinds:
        raise SystemExit("%s is for machine %#x, neither i386 nor x86-64" % (path, machine))
    return kinds[machine]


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


def require_helpers(*programs):
    """Stops with a message naming the first of programs (and of the helpers) not built."""
    for path in list(programs) + [RECORDER, STARTER]:
        if not os.path.isfile(path):
            raise SystemExit("missing " + path + " (run scripts/build)")


class Wine:
    """One fresh prefix for a whole test program, with a persistent wineserver. With wow64 the
    prefix gets Wine's 32-bit side, which needs a machine that runs 32-bit code (router.here());
    asked for on one that runs none, it stops the run with the reason. With relay, a list of
    KERNEL32 function names, runs asked for a trace get Wine's relay trace of just those calls.
    With dialogs_wait, a dialog waits for a click that never comes; with display, an X display
    such as ":5", windows are drawn there. Wine's desktop process is up before anything else
    runs in it (hold_desktop()). A set-up that fails leaves no server running and no prefix
    behind. With volume, the prefix lies on a volume of its own (a tmpfs), whose free space a
    case can set (free_space()), and C:\\glimtest, where the helpers write, on another, so
    that they still can when that one is full."""

    def __init__(self, wow64, relay=(), dialogs_wait=False, display=None, name="wine", volume=False):
        fixed_address_space()
        if wow64:
            import router
            can, why = router.here()
            if not can:
                raise SystemExit("a Wine prefix with the 32-bit side was asked for: " + why)
            # Made with the 32-bit DLLs at hand, the prefix gets its syswow64 folder.
            if not os.path.isfile(os.path.join(WOW64_DIR, "i386-windows", "kernel32.dll")):
                raise SystemExit("Wine's 32-bit DLLs are not in %s (run scripts/setup)" % WOW64_DIR)
        # What prefetch() has answered, for ask().
        self.answers = {}
        self.top = tempfile.mkdtemp(prefix="glimlnch-%s-" % name)
        self.prefix = os.path.join(self.top, "prefix")
        # What every Wine program of the prefix writes, Wine's error messages among it.
        self.log_path = os.path.join(self.top, "wine.log")
        self.log = open(self.log_path, "wb")
        self.env = dict(wine_env(self.prefix, wow64), GLIMTEST_LOG=LOG_DIR)
        # The starter's own wait for what it started, 30 s on a real machine.
        self.env.setdefault("GLIMTEST_WAIT_SECONDS", "%d" % limit(30))
        if display:
            self.env["DISPLAY"] = display
        try:
            os.mkdir(self.prefix)
            if volume:
                mount_tmpfs(self.prefix, VOLUME_SIZE)
            began = time.time()
            self.boot(wow64, relay, dialogs_wait, volume)
            # How long the prefix took, which the test programs report: under emulation it is
            # a good part of a suite's time.
            self.made_in = time.time() - began
        except BaseException:
            self.close()
            raise

    def make(self, wow64):
        """Makes this prefix: with the 32-bit side, or in the root with classic Wine, a copy of
        the kept one where it is at hand (its server's name left behind: each copy gets a
        server of its own); else with wineboot, as a 64-bit prefix always is (seconds,
        natively)."""
        kept = kept_prefix() if wow64 or IN_CLASSIC else None
        if kept:
            copy_prefix(kept, self.prefix)
        else:
            wineboot(self.prefix, self.env, self.log)

    def boot(self, wow64, relay, dialogs_wait, volume):
        self.make(wow64)
        if dialogs_wait:
            # Without a display Wine has no window driver, and a message box returns at once;
            # with the null driver it waits for a click, as on a desktop. Written into the
            # user's registry file before the server reads it: set with reg, it took a start of
            # reg and another of the server, each paying a prefix's first start (about 10 s in
            # the emulated machine).
            null_graphics(self.prefix)
        subprocess.run([WINESERVER, "-p"], env=self.env, stdout=self.log, stderr=self.log, check=True)
        self.drive_c = os.path.join(self.prefix, "drive_c")
        # Without the 32-bit side a 32-bit program "runs" with exit code 0 and does nothing. On
        # a machine that runs 32-bit code, that is a broken set-up (the DLLs missing, say).
        if wow64 and not os.path.isfile(os.path.join(self.drive_c, "windows", "syswow64", "kernel32.dll")):
            raise SystemExit("the Wine prefix has no 32-bit side (no syswow64\\kernel32.dll), though this machine "
                             "runs 32-bit code; see %s" % os.path.join(self.top, "wine.log"))
        if volume:
            os.makedirs(self.unix("C:\\glimtest"), exist_ok=True)
            mount_tmpfs(self.unix("C:\\glimtest"), "64m")
        os.makedirs(self.unix(LOG_DIR), exist_ok=True)
        self.hold_desktop(drawable="DISPLAY" in self.env or dialogs_wait)
        if relay:
            self.command(["reg", "add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude", "/t", "REG_SZ",
                          "/d", ";".join("KERNEL32." + f for f in relay), "/f"])

    def hold_desktop(self, drawable):
        """Starts Wine's desktop process and waits until it is up: the starter's --desktop form,
        started here, before any other program of the prefix and outside any test's job. Left
        to the programs, the first that needs a window (a shell link's COM objects, say) would
        start it inside its own job, where the starter's waits cannot tell it apart, and wait
        10 s for it at most: under emulation, beside other work, it once took longer, and the
        setup's first page never came. Where windows can be drawn (on a display, or with the
        null driver) it is up once a live process owns the desktop window and a window can be
        made there; the starter then stays, with two threads, as a user of the desktop that
        keeps it open for the prefix's life (docs/testing.md, "Wine's desktop process", says
        why two). Where none can be (neither), Wine's desktop process ends at once or cannot
        draw, and the wait is for the form to find that and leave."""
        result = self.unix(DESKTOP_READY)  # in the fresh prefix's C:\glimtest, made above
        self.desktop = subprocess.Popen([WINE, STARTER, "--desktop", DESKTOP_READY], env=self.env, stdout=self.log,
                                        stderr=self.log, stdin=subprocess.DEVNULL)
        deadline = time.time() + limit(60)
        while True:
            ended = self.desktop.poll() is not None  # before the read: what it wrote is whole then
            state = read_result(result)
            if drawable and state.get("ready") == "1":
                return
            if not drawable and ended and "owner" in state and "ready" not in state:
                return
            if ended or time.time() > deadline:
                raise SystemExit("Wine's desktop process did not come up%s: %r; %s" % (
                    " on display " + self.env["DISPLAY"] if "DISPLAY" in self.env else "", state, self.errors()))
            time.sleep(0.2)

    def errors(self):
        """The last of Wine's err: lines in the prefix's log, for a message that stops the run
        (the log goes with the prefix)."""
        with open(self.log_path, "rb") as f:
            lines = err_lines(f.read())
        return "Wine's own errors: " + " | ".join(lines[-WINE_ERRORS:]) if lines else "Wine wrote no err: line"

    def free_space(self, free=None):
        """Makes the C: drive's volume hold exactly free more bytes (a multiple of its block size),
        by setting its size to what it holds and that; None gives it back its usual size."""
        if free is None:
            subprocess.run(["mount", "-o", "remount,size=" + VOLUME_SIZE, self.prefix], check=True)
            return
        # What the volume holds can change between the count and the remount: the Wine server
        # saves the registry now and then, a new file beside the old one, then renamed over it.
        # Counted before, the size is too large (counted again); counted during, too small, and
        # tmpfs refuses a size under what it holds (the remount fails; counted again).
        deadline = time.time() + limit(10)
        while True:
            stat = os.statvfs(self.prefix)
            used = (stat.f_blocks - stat.f_bfree) * stat.f_frsize
            resized = subprocess.run(["mount", "-o", "remount,size=%d" % (used + free), self.prefix],
                                     stdout=self.log, stderr=self.log).returncode == 0
            stat = os.statvfs(self.prefix)
            if resized and stat.f_bavail * stat.f_frsize == free:
                return
            if time.time() > deadline:
                raise SystemExit("cannot leave exactly %d bytes free on %s (see %s)" % (
                    free, self.prefix, os.path.join(self.top, "wine.log")))
            time.sleep(0.2)

    def command(self, args):
        """Runs one of Wine's own programs (reg, regedit) for set-up; stops the run if it fails."""
        self.answers.clear()
        subprocess.run([WINE] + args, env=self.env, stdout=self.log, stderr=self.log, check=True, timeout=limit(120))

    def close(self):
        if not self.log.closed:
            self.log.close()
        remove_prefix(self.top)
        if getattr(self, "desktop", None) is not None:
            # Ended with the server.
            try:
                self.desktop.wait(timeout=limit(30))
            except subprocess.TimeoutExpired:
                self.desktop.kill()
                self.desktop.wait()

    def unix(self, path):
        """The host path of a C: path (the names used here are the ones on disk)."""
        assert path[:3].upper() == "C:\\", path
        parts = [p for p in path[3:].split("\\") if p]
        return os.path.join(self.drive_c, *parts)

    def popen(self, args, lang=None, env=None):
        """Starts a program without waiting for it (a setup whose pages are clicked through, say)
        and answers its Popen; with lang, under that UI language, and with env, {name: value},
        added to the prefix's environment. What it does may change what the queries answered,
        so the answers prefetch() kept are dropped."""
        self.answers.clear()
        settings = dict(self.env, **(env or {}))
        if lang:
            settings["LANG"] = lang
        return subprocess.Popen([WINE] + args, env=settings, stdout=self.log, stderr=self.log)

    def run(self, args, lang=None, timeout=120, trace=None, keep_answers=False):
        """Runs a program and answers its exit code; with trace, a file path, the relay trace
        and Wine's error messages go there, and so does the program's error stream. timeout is
        written for a real machine (limit()). Unless keep_answers (a query, which changes
        nothing), the answers prefetch() kept are dropped."""
        if not keep_answers:
            self.answers.clear()
        timeout = limit(timeout)
        env = dict(self.env)
        if lang:
            env["LANG"] = lang
        if trace is None:
            return run_within([WINE] + args, timeout, env=env, stdout=self.log, stderr=self.log).returncode
        # Wine's own error messages go into the trace too, so that a failure can say why.
        # GLIMTEST_WINEDEBUG adds more channels, when looking into one.
        env["WINEDEBUG"] = "-all,+relay,err+all" + ("," + os.environ["GLIMTEST_WINEDEBUG"]
                                                    if os.environ.get("GLIMTEST_WINEDEBUG") else "")
        with open(trace, "wb") as err:
            return run_within([WINE] + args, timeout, env=env, stdout=self.log, stderr=err).returncode

    def starter_command(self, form, *args, env=None, standard_user=False):
        """The starter's command line in a form ("--open", "--open-class", "--open-link", "--unicode", or
        None for a plain start), with RESULT and args, and with env, {name: value}, set for what
        it starts; with standard_user, a start form starts it without administrator rights. An
        earlier RESULT is removed first."""
        result = self.unix(RESULT)
        if os.path.exists(result):
            os.remove(result)
        settings = [a for name, value in (env or {}).items() for a in ("--env", "%s=%s" % (name, value))]
        settings += ["--standard-user"] if standard_user else []
        return [STARTER] + settings + ([form] if form else []) + [RESULT] + list(args)

    def starter(self, form, *args, env=None, **run):
        """Runs the starter as starter_command() gives it; answers its exit code and RESULT as a
        dict. run goes to run()."""
        code = self.run(self.starter_command(form, *args, env=env), **run)
        return code, read_result(self.unix(RESULT))

    def start_command(self, application, command_line, flags=STARTF_USESHOWWINDOW, show=1, count=1, directory=None,
                      unicode=False, env=None, standard_user=False):
        """The starter's command line that starts application count times with exactly
        command_line and the start-up flags and show state, in directory, and waits for all it
        started. The command line is bytes in the code page, or with unicode a text started as
        Unicode, as a user's shell does. An application of "-" leaves it to the command line's
        first token. With standard_user, it runs without administrator rights."""
        with open(self.unix(COMMAND_LINE), "w") as f:
            f.write((command_line.encode("utf-8") if unicode else command_line).hex())
        return self.starter_command("--unicode" if unicode else None, application, "@" + COMMAND_LINE, str(flags),
                                    str(show), str(count), directory or "-", env=env, standard_user=standard_user)

    def start(self, application, command_line, flags=STARTF_USESHOWWINDOW, show=1, count=1, directory=None,
              unicode=False, env=None, standard_user=False, **run):
        """Runs start_command(); answers like starter(). run goes to run()."""
        code = self.run(self.start_command(application, command_line, flags, show, count, directory, unicode, env,
                                           standard_user), **run)
        return code, read_result(self.unix(RESULT))

    def ask(self, form, *args):
        """Runs one of the starter's query forms ("--short", "--values", "--link", "--save") on args;
        answers what it wrote, as bytes, and None; or None and why there is nothing. An answer
        prefetch() has kept is taken as it is."""
        if (form,) + args in self.answers:
            return self.answers[(form,) + args], None
        result = self.unix(QUERY)
        if os.path.exists(result):
            os.remove(result)
        code = self.run([STARTER, form, QUERY] + list(args), keep_answers=True)
        # Nothing written is not the same as an empty answer.
        if code != 0 or not os.path.exists(result):
            return None, "starter %s %s: exit code %d, %r" % (form, " ".join(args), code, read_result(result))
        with open(result, "rb") as f:
            return f.read(), None

    def prefetch(self, queries):
        """Answers queries ((form, args...) of the forms ask() runs) in one start of the starter,
        since under emulation each start takes seconds, and keeps the answers for ask() until
        the next run changes anything. A query that failed is not kept: ask() runs it alone."""
        queries = [q for q in dict.fromkeys(queries) if q not in self.answers]
        if not queries:
            return
        result = self.unix(QUERY)
        if os.path.exists(result):
            os.remove(result)
        with open(self.unix(QUERIES), "wb") as f:
            f.write("".join("\t".join(q) + "\n" for q in queries).encode("utf-8"))
        if self.run([STARTER, "--batch", QUERY, QUERIES], keep_answers=True) != 0 or not os.path.exists(result):
            return
        with open(result, "rb") as f:
            blocks = re.split(rb"^==glimtest== \d+\n", f.read(), flags=re.M)[1:]
        for query, answer in zip(queries, blocks):
            if not answer.startswith(b"error="):
                self.answers[query] = answer

    def short_path(self, path):
        """The short form of path as the system gives it; None when it gives none."""
        answer, _ = self.ask("--short", path)
        return None if answer is None else answer.decode("utf-8")

    def clear_records(self):
        log_dir = self.unix(LOG_DIR)
        for name in os.listdir(log_dir):
            os.remove(os.path.join(log_dir, name))

    def records(self):
        """What the recorders started since clear_records() wrote: one dict a record, its fields
        as written (texts in hex); started() decodes them."""
        found = []
        log_dir = self.unix(LOG_DIR)
        for name in sorted(os.listdir(log_dir)):
            if not name.endswith(".rec"):
                continue
            fields = {}
            with open(os.path.join(log_dir, name), "rb") as f:
                for line in f.read().decode("ascii").splitlines():
                    key, _, value = line.partition("=")
                    fields[key] = value
            found.append(fields)
        return found


# The size of a prefix's own volume: room to spare, a limit rather than memory taken.
VOLUME_SIZE = "4g"


def mount_tmpfs(path, size):
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "glimlnch", path], check=True)


def remove_prefix(top):
    """Stops the wineserver of the prefix in top and removes top, with the server's socket folder
    and the volumes mounted in it."""
    prefix = os.path.join(top, "prefix")
    if os.path.isdir(prefix):
        subprocess.run([WINESERVER, "-k"], env=dict(os.environ, WINEPREFIX=prefix),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Before the volumes go: the file that names the server's socket folder may be on one.
    forget_server(prefix)
    with open("/proc/mounts") as f:
        mounted = [line.split()[1].encode().decode("unicode_escape") for line in f]
    for point in sorted((m for m in mounted if m.startswith(top.rstrip("/") + "/")), key=len, reverse=True):
        # Lazily: a Wine process that is still ending lets go of it a moment later.
        subprocess.run(["umount", "-l", point], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.rmtree(top, ignore_errors=True)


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


def kept_key():
    """What the kept prefix is made from: this Wine and its 32-bit DLLs, or inside the root with
    classic Wine, that root; and the code that makes it."""
    if IN_CLASSIC:
        with open("/" + cache.KEY_FILE) as f:
            return classic_kept_key(f.read())
    return "%s\n32-bit DLLs: %s\nmade by %s\n" % (wine_version(), cache.key_of(WOW64_DIR),
                                                  cache.source(make_kept, pack, unpack, wine_files, wine_env, wineboot))


def classic_kept_dir():
    """Where the root with classic Wine keeps its kept prefix, as this machine sees it."""
    return CLASSIC.root() + KEPT_DIR


def classic_kept_key(root_key=None):
    """What the root's kept prefix is made from: that root, and the code that makes it."""
    return "in the root %s\nmade by %s\n" % (root_key if root_key is not None else cache.key_of(CLASSIC.folder),
                                              cache.source(make_kept, pack, unpack, wine_files, wine_env, wineboot))


def kept_prefix():
    """The kept prefix with the 32-bit side, where it was made from what is at hand; else None."""
    return os.path.join(KEPT_DIR, "prefix") if cache.current(KEPT_DIR, kept_key()) else None


def make_kept(into):
    """Makes the prefix that the test programs copy into the folder into (where 32-bit code runs):
    with the 32-bit side, or in the root with classic Wine, by its Wine."""
    fixed_address_space()
    # Made on this machine's /tmp and packed once it is whole: in the emulated machine the
    # cache folder is this machine's disk, written over 9p, and wineboot's thousands of small
    # writes there took 241 s.
    work = tempfile.mkdtemp(prefix="glimlnch-keep-")
    made = os.path.join(work, "prefix")
    try:
        os.mkdir(made)
        env = wine_env(made, wow64=not IN_CLASSIC)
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


# A made prefix is 1.3 GB, and all but 20 MB of it are copies of Wine's own Windows files
# (its system32 and syswow64). So it leaves the machine that made it as what is its own, in
# OWN, and a list of which of Wine's files each other file is a copy of, in COPIES; unpack()
# puts it together where the cache folder lies. Out of the emulated machine, whose writes to
# this machine's disk go file by file over its file sharing, the whole copy took 4 minutes.
OWN = "own.tar"
COPIES = "copies.txt"


def wine_files():
    """Wine's own Windows files here, by (name, size): a list of their paths."""
    found = {}
    folders = glob.glob("/usr/lib/*/wine/*-windows") + [os.path.join(WOW64_DIR, "i386-windows")]
    for folder in folders:
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                found.setdefault((name, os.path.getsize(path)), []).append(path)
    return found


def pack(made, into):
    """The prefix in the folder made into OWN and COPIES in the folder into (unpack() makes
    into/prefix of them)."""
    ours = wine_files()
    copied = set()
    with open(os.path.join(into, COPIES), "w") as copies:
        for folder, names, files in os.walk(made):
            names.sort()
            for name in sorted(files):
                path = os.path.join(folder, name)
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


def libwine_version():
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libwine:amd64"], stdout=subprocess.PIPE,
                          check=True).stdout.decode()


def prepare_wow64():
    """Wine's 32-bit Windows side, for running the shipped i686 file in Wine's WoW64 mode (here,
    or in the emulated machine): the i386-windows DLLs of libwine:i386, at the installed
    libwine's version, unpacked into a cache folder. The package itself is never installed,
    nor is wine32:i386 (a 32-bit Linux program)."""
    version = libwine_version()
    cache.made(WOW64_DIR, "libwine:i386 %s\nmade by %s\n" % (version, cache.source(_fetch_wow64)),
               lambda into: _fetch_wow64(into, version), "Wine's 32-bit Windows DLLs (libwine:i386 %s)" % version)


def _fetch_wow64(into, version):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    foreign = subprocess.run(["dpkg", "--print-foreign-architectures"], stdout=subprocess.PIPE, check=True).stdout
    if b"i386" not in foreign.split():
        subprocess.run(["dpkg", "--add-architecture", "i386"], check=True)
        subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
    fetch = tempfile.mkdtemp(prefix="glimlnch-wow64-")
    try:
        subprocess.run(["apt-get", "download", "-qq", "-o", "APT::Sandbox::User=root", "libwine:i386=" + version],
                       cwd=fetch, check=True, env=env)
        deb = [n for n in os.listdir(fetch) if n.endswith(".deb")][0]
        subprocess.run("dpkg-deb --fsys-tarfile %s | tar -x -C %s ./usr/lib/i386-linux-gnu/wine/i386-windows" % (
            shlex.quote(os.path.join(fetch, deb)), shlex.quote(fetch)), shell=True, check=True)
        shutil.move(os.path.join(fetch, "usr", "lib", "i386-linux-gnu", "wine", "i386-windows"),
                    os.path.join(into, "i386-windows"))
        # Without this link a 32-bit program that opens a window cannot load the graphics driver.
        os.symlink("/usr/lib/x86_64-linux-gnu/wine/x86_64-unix", os.path.join(into, "x86_64-unix"))
    finally:
        shutil.rmtree(fetch, ignore_errors=True)


def _ended(number, frame):
    """A test program stopped from outside (SIGTERM, SIGHUP) ends as by an exception, so that
    its prefixes, servers and volumes go as on any other way out."""
    sys.exit(128 + number)


for _signal in (signal.SIGTERM, signal.SIGHUP):
    if signal.getsignal(_signal) == signal.SIG_DFL:
        signal.signal(_signal, _ended)


# The folders of a prefix that hold Wine's own programs, libraries and data, some 1.3 GB with
# the 32-bit side, which nothing here writes: a copy of a prefix names the template's own (a
# symbolic link, which Wine follows as the system does), so that copies side by side in the
# emulated machine neither fill its memory nor take minutes to read over 9p. The rest (the
# registry, the users' folders, the Windows folder's own files) is a few MB.
SHARED = tuple(os.path.join("drive_c", *parts) for parts in (
    ("windows", "system32"), ("windows", "syswow64"), ("windows", "winsxs"), ("windows", "resources"),
    ("windows", "globalization"), ("Program Files", "Common Files"), ("Program Files (x86)", "Common Files"),
    ("Program Files", "Windows NT"), ("Program Files (x86)", "Windows NT")))


def copy_prefix(template, prefix):
    """Copies the prefix template into the folder prefix, but for the folders SHARED, which are
    links to the template's: the registry, the user's folders and the Windows folder's own
    files are copies of their own."""
    for folder, names, files in os.walk(template):
        relative = os.path.relpath(folder, template)
        target = os.path.join(prefix, relative)
        if relative != ".":
            os.makedirs(target, exist_ok=True)
            shutil.copystat(folder, target)
        for name in list(names):
            if os.path.normpath(os.path.join(relative, name)) in SHARED:
                os.symlink(os.path.join(folder, name), os.path.join(target, name))
                names.remove(name)
        for name in files + [n for n in names if os.path.islink(os.path.join(folder, n))]:
            source = os.path.join(folder, name)
            if os.path.islink(source):
                os.symlink(os.readlink(source), os.path.join(target, name))
            else:
                shutil.copy2(source, os.path.join(target, name))


def null_graphics(prefix):
    """Sets HKCU\\Software\\Wine\\Drivers\\Graphics to "null" in the registry file of prefix, whose
    server has not started: a key of its own, added at the file's end, which a fresh prefix
    does not have."""
    path = os.path.join(prefix, "user.reg")
    with open(path, "rb") as f:
        text = f.read()
    if b"\n[Software\\\\Wine\\\\Drivers]" in text:
        raise SystemExit("%s has a Drivers key already" % path)
    with open(path, "ab") as f:
        f.write(b'\n[Software\\\\Wine\\\\Drivers] %d\n"Graphics"="null"\n' % int(time.time()))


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



def shell_prefix(name, wow64):
    """For the shell scripts: makes a prefix as the test programs do, with the 32-bit side where
    wow64 asks for it (the caller runs where 32-bit code runs), leaves its wineserver running,
    and prints shell assignments: top
    (the folder; front.py remove TOP takes it away), c (its C: drive on the host), wine (a
    wrapper of wine64 without address-space randomisation, which the programs Wine starts
    inherit), wineserver, and the exported variables that Wine reads."""
    wine = Wine(wow64=wow64, name=name)
    wrapper = os.path.join(wine.top, "wine64")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec setarch %s -R %s "$@"\n' % (os.uname().machine, WINE))
    os.chmod(wrapper, 0o755)
    wine.log.close()
    out = {"top": wine.top, "c": wine.drive_c, "wine": wrapper, "wineserver": WINESERVER}
    lines = ["%s=%s" % (k, shlex.quote(v)) for k, v in out.items()]
    lines += ["export %s=%s" % (k, shlex.quote(wine.env[k]))
              for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "LANG", "LC_ALL", "WINEDLLPATH") if k in wine.env]
    lines += ["unset DISPLAY"] + ([] if "WINEDLLPATH" in wine.env else ["unset WINEDLLPATH"])
    print("\n".join(lines))
