"""A throwaway Wine prefix with a persistent wineserver (and Wine's 32-bit side, for WoW64
runs), and the 64-bit helper programs that start and inspect what runs in it."""
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time

import keptprefix
import router
import wow64dlls
from checkout import ROOT
from limits import limit, run_within
from records import STARTF_USESHOWWINDOW, read_result
from report import WINE_ERRORS, err_lines
from wineenv import WINE, WINESERVER, fixed_address_space, forget_server, wine_env, wineboot

HELPERS = os.environ.get("GLIMTEST_HELPERS", os.path.join(ROOT, "build", "x86_64", "tests", "wine"))
RECORDER = os.path.join(HELPERS, "recorder.exe")
STARTER = os.path.join(HELPERS, "starter.exe")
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
    that they still can when that one is full. With classic, the caller runs in the root with
    classic 32-bit Wine (debianroot.CLASSIC), whose Wine has a 32-bit side of its own: the
    prefix is a copy of that root's kept one (keptprefix)."""

    def __init__(self, wow64, relay=(), dialogs_wait=False, display=None, name="wine", volume=False, classic=False):
        fixed_address_space()
        if wow64:
            can, why = router.here()
            if not can:
                raise SystemExit("a Wine prefix with the 32-bit side was asked for: " + why)
            # Made with the 32-bit DLLs at hand, the prefix gets its syswow64 folder.
            if not os.path.isfile(os.path.join(wow64dlls.WOW64_DIR, "i386-windows", "kernel32.dll")):
                raise SystemExit("Wine's 32-bit DLLs are not in %s (run scripts/setup)" % wow64dlls.WOW64_DIR)
        _end_on_stop()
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
            self.boot(wow64, classic, relay, dialogs_wait, volume)
            # How long the prefix took, which the test programs report: under emulation it is
            # a good part of a suite's time.
            self.made_in = time.time() - began
        except BaseException:
            self.close()
            raise

    def make(self, wow64, classic):
        """Makes this prefix: with the 32-bit side, or classic, a copy of the kept one where it is
        at hand (its server's name left behind: each copy gets a server of its own); else with
        wineboot, as a 64-bit prefix always is (seconds, natively)."""
        kept = keptprefix.template(classic) if wow64 or classic else None
        if kept:
            copy_prefix(kept, self.prefix)
        else:
            wineboot(self.prefix, self.env, self.log)

    def boot(self, wow64, classic, relay, dialogs_wait, volume):
        self.make(wow64, classic)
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


def _end_on_stop():
    """From the first prefix on, a test program stopped from outside (SIGTERM, SIGHUP) ends as by
    an exception, so that its prefixes, servers and volumes go as on any other way out. Not
    where a program has a handler of its own, nor from a thread other than the main one, where
    none can be set."""
    if threading.current_thread() is not threading.main_thread():
        return
    for number in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(number) == signal.SIG_DFL:
            signal.signal(number, _ended)


def _ended(number, frame):
    raise SystemExit(128 + number)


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


def shell_prefix(name, wow64):
    """For the shell scripts: makes a prefix as the test programs do, with the 32-bit side where
    wow64 asks for it (the caller runs where 32-bit code runs), leaves its wineserver running,
    and prints shell assignments: top (the folder; front.py remove TOP takes it away), c (its
    C: drive on the host), wine (a wrapper of wine64 without address-space randomisation, which
    the programs Wine starts inherit), wineserver, and the exported variables that Wine reads."""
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
