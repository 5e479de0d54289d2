"""What the programs that test under Wine share: how this machine runs 32-bit code (natively, in
an emulated machine that this module boots, or not at all),
a throwaway prefix with a persistent wineserver (and Wine's 32-bit side, for WoW64 runs), the
64-bit helper programs, the records that the recorder leaves when it stands in for the
screensaver or a .pvq file, and the pass/fail/skip report.

Run as a command, it serves the shell scripts the same set-up:
    winetest.py probe            how 32-bit code runs here: "native" (exit 0), "emulated: WHY" (exit 3,
                                 in the emulated machine below) or "none: WHY" (exit 1); exit 2 when
                                 the probe itself fails
    winetest.py wow64-dir        where Wine's 32-bit DLLs are kept
    winetest.py vm-prepare       fetches the emulated machine's kernel and makes its initramfs, into
                                 the cache folder, when they are missing
    winetest.py vm [--time-limit S] [--writable DIR] -- COMMAND...
                                 runs COMMAND in the emulated machine and exits with its exit code
    winetest.py say NAME         the line that says NAME runs in the emulated machine, and why
    winetest.py prefix NAME      makes a prefix (with the 32-bit side when the machine runs
                                 32-bit code) and prints shell assignments for it
    winetest.py remove TOP       stops its wineserver and removes it
"""
import ctypes
import errno
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HELPERS = os.environ.get("GLIMTEST_HELPERS", os.path.join(ROOT, "build", "x86_64", "tests", "wine"))
RECORDER = os.path.join(HELPERS, "recorder.exe")
STARTER = os.path.join(HELPERS, "starter.exe")
WINE = os.environ.get("WINE64", "/usr/lib/wine/wine64")
WINESERVER = os.environ.get("WINESERVER", "/usr/lib/wine/wineserver")
# Wine's 32-bit Windows DLLs, where scripts/setup puts them.
WOW64_DIR = os.environ.get("GLIMLNCH_WOW64_DIR", "/var/cache/glimlnch/wow64")
# What a run that was skipped exits with when nothing else ran (as automake's test drivers read it).
EXIT_SKIPPED = 77
# Where every recorder writes its record.
LOG_DIR = "C:\\glimtest\\log"
# Where the starter writes what came of a run, and where it reads a long command line from.
RESULT = "C:\\glimtest\\result.txt"
COMMAND_LINE = "C:\\glimtest\\cmdline.hex"
# Where the starter's query forms (--short, --values, --link) write their answer.
QUERY = "C:\\glimtest\\query.txt"

STARTF_USESHOWWINDOW = 1


def project_version():
    """The version named by project(glimlnch VERSION ...) in CMakeLists.txt: the one place it is written."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        found = re.search(r"project\(glimlnch\s+VERSION\s+([0-9.]+)", f.read())
    if not found:
        raise SystemExit("no project(glimlnch VERSION ...) in CMakeLists.txt")
    return found.group(1)


class Report:
    """A test program's tally: one line a check or case, "ok   NAME", "FAIL NAME" or "skip NAME",
    and the closing line "N passed, M failed, K skipped"."""

    def __init__(self):
        self.passed = self.failed = self.skipped = 0

    def check(self, name, ok, detail=""):
        """One check on a line of its own, with what it saw."""
        return self.case(name + (": " + detail if detail else ""), [], ok)

    def case(self, name, problems, ok=None):
        """One case: passed when it found no problems, which are listed under it otherwise."""
        ok = not problems if ok is None else ok
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        print("%s %s" % ("ok  " if ok else "FAIL", name))
        for problem in problems:
            print("        " + problem)
        sys.stdout.flush()
        return ok

    def skip_32bit(self, name, why, count=1):
        """count cases under name that need 32-bit code, on a machine that runs none: skipped,
        with the reason; a failure instead where GLIMLNCH_REQUIRE_32BIT=1 asks for them all."""
        if os.environ.get("GLIMLNCH_REQUIRE_32BIT") == "1":
            self.failed += count
            print("FAIL %s: needs 32-bit code, and GLIMLNCH_REQUIRE_32BIT=1 forbids skipping it: %s" % (name, why))
        else:
            self.skipped += count
            print("skip %s: needs 32-bit code: %s" % (name, why))
        sys.stdout.flush()

    def add(self, other):
        """Counts another report's cases in this one's total."""
        self.passed += other.passed
        self.failed += other.failed
        self.skipped += other.skipped

    def line(self):
        return "%d passed, %d failed, %d skipped" % (self.passed, self.failed, self.skipped)

    def add_output(self, code, output):
        """Counts the cases of a test program whose output ended in line(), such as one run in the
        emulated machine; one failure when it exited with another code than its line says."""
        found = re.findall(rb"^(\d+) passed, (\d+) failed, (\d+) skipped$", output, re.M)
        passed, failed, skipped = (int(n) for n in found[-1]) if found else (0, 0, 0)
        self.passed, self.failed, self.skipped = self.passed + passed, self.failed + failed, self.skipped + skipped
        if code != (1 if failed else EXIT_SKIPPED if skipped and not passed else 0):
            self.case("the run ended with exit code %d after %d passed, %d failed, %d skipped" % (
                code, passed, failed, skipped), ["see its output above"])

    def summary(self):
        """Prints the closing line; answers the exit code: 1 when anything failed, EXIT_SKIPPED
        when everything was skipped, else 0."""
        print(self.line())
        if self.failed:
            return 1
        return EXIT_SKIPPED if self.skipped and not self.passed else 0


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


# How 32-bit code runs here: on this machine's own kernel, in the emulated machine below, or
# not at all.
NATIVE, EMULATED, NONE = "native", "emulated", "none"
# Set in the emulated machine, for everything that runs there.
IN_VM = os.environ.get("GLIMLNCH_IN_VM") == "1"
# Every time limit of the test programs is written for a real machine and multiplied by this
# one factor, which the emulated machine sets: there, everything runs 10 to 30 times slower.
TIME_SCALE = float(os.environ.get("GLIMLNCH_TIME_SCALE") or 1)
EMULATED_TIME_SCALE = 30

_probed = None


def limit(seconds):
    """A time limit written for a real machine, as it holds here."""
    return seconds * TIME_SCALE


def thirty_two_bit():
    """How 32-bit x86 code runs here: (NATIVE, ""), (EMULATED, why) or (NONE, why). Wine's WoW64
    mode, and so the shipped i686 file and a 32-bit setup program, need the same 32-bit code
    segment as a 32-bit Linux program, which a kernel with its 32-bit emulation off refuses. So
    the probe is a tiny 32-bit Linux program made by the machine's own binutils. Where it cannot
    run, an emulated x86-64 machine whose own kernel runs 32-bit code is used, when it is at hand
    (run_in_vm()). GLIMLNCH_NO_32BIT=1 makes the answer NONE, to try that path on any machine. A
    probe that cannot be made is a broken set-up, not an answer: it stops the run."""
    global _probed
    if os.environ.get("GLIMLNCH_NO_32BIT") == "1":
        return NONE, "GLIMLNCH_NO_32BIT=1 is set"
    if _probed is None:
        can, why = _probe()
        if can:
            _probed = NATIVE, ""
        else:
            missing = vm_missing()
            _probed = (EMULATED, why) if not missing else (NONE, why + "; and no emulated machine: " + missing)
    return _probed


def runs_32bit():
    """Whether this machine's own kernel runs 32-bit code: (True, "") or (False, why)."""
    mode, why = thirty_two_bit()
    return mode == NATIVE, why


def require_32bit(report, name, count):
    """For a test program about to run count cases under name that need 32-bit code: NATIVE when
    they can run here; EMULATED when they must run in the emulated machine, which it says in one
    line with the reason; NONE when they cannot run at all, reported as skipped (or failed, with
    GLIMLNCH_REQUIRE_32BIT=1)."""
    mode, why = thirty_two_bit()
    if mode == EMULATED:
        say_emulated(name, why)
    elif mode == NONE:
        report.skip_32bit(name, why, count=count)
    return mode


def say_emulated(name, why):
    """The one line that says a run goes into the emulated machine, and why."""
    print("%s: runs in an emulated machine (10 to 30 times slower than a real one), because %s" % (name, why))
    sys.stdout.flush()


def _probe():
    work = tempfile.mkdtemp(prefix="glimlnch-probe32-")
    try:
        source, program = os.path.join(work, "probe.s"), os.path.join(work, "probe")
        with open(source, "w") as f:
            # exit(42) through the 32-bit system call gate
            f.write(".globl _start\n_start:\n  movl $1, %eax\n  movl $42, %ebx\n  int $0x80\n")
        for command in (["as", "--32", "-o", source + ".o", source], ["ld", "-m", "elf_i386", "-o", program, source + ".o"]):
            try:
                made = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            except OSError as e:
                raise ProbeBroken("cannot make the 32-bit probe (%s): %s; scripts/setup installs binutils" % (
                    command[0], e))
            if made.returncode != 0:
                raise ProbeBroken("cannot make the 32-bit probe (%s): %s" % (
                    " ".join(command[:2]), made.stdout.decode(errors="replace").strip()))
        try:
            code = subprocess.run([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        except OSError as e:
            if e.errno != errno.ENOEXEC:
                raise ProbeBroken("cannot run the 32-bit probe: %s" % e)
            return False, 'the kernel runs no 32-bit code (a 32-bit program fails with "%s"%s)' % (
                os.strerror(e.errno), kernel_says())
        if code == 42:
            return True, ""
        how = "was killed by signal %d" % -code if code < 0 else "ended with %d, not 42" % code
        return False, "a 32-bit program %s on this machine%s" % (how, kernel_says())
    finally:
        shutil.rmtree(work, ignore_errors=True)


def kernel_says():
    """What the kernel said about its 32-bit emulation, when its log can be read."""
    try:
        log = subprocess.run(["dmesg"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10).stdout
    except (OSError, subprocess.TimeoutExpired):
        return ""
    said = [line for line in log.decode(errors="replace").splitlines() if "32-bit emulation" in line]
    if said:
        return '; dmesg: "%s"' % said[-1].split("] ", 1)[-1].strip()
    return "; the kernel parameter ia32_emulation=on turns 32-bit code on where the kernel has it"


class ProbeBroken(SystemExit):
    """The 32-bit probe could not be made or run: the set-up is broken."""

    def __init__(self, why):
        super().__init__("probe for 32-bit code: " + why)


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
    prefix gets Wine's 32-bit side, which needs a machine that runs 32-bit code (runs_32bit());
    asked for on one that runs none, it stops the run with the reason. With relay, a list of
    KERNEL32 function names, runs asked for a trace get Wine's relay trace of just those calls.
    overrides are added to WINEDLLOVERRIDES; with dialogs_wait, a dialog waits for a click that
    never comes; with display, an X display such as ":5", windows are drawn there. A set-up that
    fails leaves no server running and no prefix behind. With volume, the prefix lies on a
    volume of its own (a tmpfs), whose free space a case can set (free_space()), and C:\\glimtest,
    where the helpers write, on another, so that they still can when that one is full."""

    def __init__(self, wow64, relay=(), overrides="", dialogs_wait=False, display=None, name="wine", volume=False):
        fixed_address_space()
        if wow64:
            can, why = runs_32bit()
            if not can:
                raise SystemExit("a Wine prefix with the 32-bit side was asked for: " + why)
            # Made with the 32-bit DLLs at hand, the prefix gets its syswow64 folder.
            if not os.path.isfile(os.path.join(WOW64_DIR, "i386-windows", "kernel32.dll")):
                raise SystemExit("Wine's 32-bit DLLs are not in %s (run scripts/setup)" % WOW64_DIR)
        self.top = tempfile.mkdtemp(prefix="glimlnch-%s-" % name)
        self.prefix = os.path.join(self.top, "prefix")
        self.log = open(os.path.join(self.top, "wine.log"), "wb")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=" + (";" + overrides if overrides else ""),
                        LANG="C.UTF-8", LC_ALL="", GLIMTEST_LOG=LOG_DIR)
        # The starter's own wait for what it started, 30 s on a real machine.
        self.env.setdefault("GLIMTEST_WAIT_SECONDS", "%d" % limit(30))
        self.env.pop("DISPLAY", None)
        self.env.pop("WINEDLLPATH", None)
        if display:
            self.env["DISPLAY"] = display
        if wow64:
            self.env["WINEDLLPATH"] = WOW64_DIR
        try:
            os.mkdir(self.prefix)
            if volume:
                mount_tmpfs(self.prefix, VOLUME_SIZE)
            self.boot(wow64, relay, dialogs_wait, volume)
        except BaseException:
            self.close()
            raise

    def boot(self, wow64, relay, dialogs_wait, volume):
        subprocess.run([WINESERVER, "-p"], env=self.env, stdout=self.log, stderr=self.log, check=True)
        subprocess.run([WINE, "wineboot", "-i"], env=self.env, stdout=self.log, stderr=self.log, check=True,
                       timeout=limit(300))
        self.drive_c = os.path.join(self.prefix, "drive_c")
        # Without the 32-bit side a 32-bit program "runs" with exit code 0 and does nothing. On
        # a machine that runs 32-bit code, that is a broken set-up (the DLLs missing, say).
        if wow64 and not os.path.isfile(os.path.join(self.drive_c, "windows", "syswow64", "kernel32.dll")):
            raise SystemExit("the Wine prefix has no 32-bit side (no syswow64\\kernel32.dll), though this machine "
                             "runs 32-bit code; see %s" % os.path.join(self.top, "wine.log"))
        if dialogs_wait:
            # Without a display Wine has no window driver, and a message box returns at once;
            # with the null driver it waits for a click, as on a desktop. The server reads the
            # setting when it starts.
            self.command(["reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/t", "REG_SZ",
                          "/d", "null", "/f"])
            subprocess.run([WINESERVER, "-k"], env=self.env, stdout=self.log, stderr=self.log)
            subprocess.run([WINESERVER, "-w"], env=self.env, stdout=self.log, stderr=self.log, timeout=limit(60))
            subprocess.run([WINESERVER, "-p"], env=self.env, stdout=self.log, stderr=self.log, check=True)
        if "DISPLAY" not in self.env:
            # Wine's desktop process, which the first program that needs a window (a shell
            # link's COM objects, say) starts and which then outlives every program: started
            # here, outside any test's job, so that no start waits on it. Under emulation it
            # came up inside the job of the first shortcut opened, where the starter could not
            # tell it apart, and that start never drained.
            self.desktop = subprocess.Popen([WINE, "explorer.exe", "/desktop"], env=self.env, stdout=self.log,
                                            stderr=self.log, stdin=subprocess.DEVNULL)
        if relay:
            self.command(["reg", "add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude", "/t", "REG_SZ",
                          "/d", ";".join("KERNEL32." + f for f in relay), "/f"])
        if volume:
            os.makedirs(self.unix("C:\\glimtest"), exist_ok=True)
            mount_tmpfs(self.unix("C:\\glimtest"), "64m")
        os.makedirs(self.unix(LOG_DIR), exist_ok=True)

    def free_space(self, free=None):
        """Makes the C: drive's volume hold exactly free more bytes (a multiple of its block size),
        by setting its size to what it holds and that; None gives it back its usual size."""
        if free is None:
            subprocess.run(["mount", "-o", "remount,size=" + VOLUME_SIZE, self.prefix], check=True)
            return
        for _ in range(5):
            stat = os.statvfs(self.prefix)
            used = (stat.f_blocks - stat.f_bfree) * stat.f_frsize
            subprocess.run(["mount", "-o", "remount,size=%d" % (used + free), self.prefix], check=True)
            stat = os.statvfs(self.prefix)
            if stat.f_bavail * stat.f_frsize == free:
                return
        raise SystemExit("cannot leave exactly %d bytes free on %s" % (free, self.prefix))

    def command(self, args):
        """Runs one of Wine's own programs (reg, regedit) for set-up; stops the run if it fails."""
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

    def run(self, args, lang=None, timeout=120, trace=None):
        """Runs a program and answers its exit code; with trace, a file path, the relay trace
        and Wine's error messages go there, and so does the program's error stream. timeout is
        written for a real machine (limit())."""
        timeout = limit(timeout)
        env = dict(self.env)
        if lang:
            env["LANG"] = lang
        if trace is None:
            return subprocess.run([WINE] + args, env=env, stdout=self.log, stderr=self.log,
                                  timeout=timeout).returncode
        # Wine's own error messages go into the trace too, so that a failure can say why.
        # GLIMTEST_WINEDEBUG adds more channels, when looking into one.
        env["WINEDEBUG"] = "-all,+relay,err+all" + ("," + os.environ["GLIMTEST_WINEDEBUG"]
                                                    if os.environ.get("GLIMTEST_WINEDEBUG") else "")
        with open(trace, "wb") as err:
            return subprocess.run([WINE] + args, env=env, stdout=self.log, stderr=err, timeout=timeout).returncode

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
        """Runs one of the starter's query forms ("--short", "--values", "--link") on args;
        answers what it wrote, as bytes, and None; or None and why there is nothing."""
        result = self.unix(QUERY)
        if os.path.exists(result):
            os.remove(result)
        code = self.run([STARTER, form, QUERY] + list(args))
        # Nothing written is not the same as an empty answer.
        if code != 0 or not os.path.exists(result):
            return None, "starter %s %s: exit code %d, %r" % (form, " ".join(args), code, read_result(result))
        with open(result, "rb") as f:
            return f.read(), None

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
    with open("/proc/mounts") as f:
        mounted = [line.split()[1].encode().decode("unicode_escape") for line in f]
    for point in sorted((m for m in mounted if m.startswith(top.rstrip("/") + "/")), key=len, reverse=True):
        # Lazily: a Wine process that is still ending lets go of it a moment later.
        subprocess.run(["umount", "-l", point], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Debian's Wine keeps the server's socket in a folder of its own under TMPDIR, named in the
    # prefix's "wineserver" file; it goes with the prefix.
    try:
        with open(os.path.join(prefix, "wineserver")) as f:
            name = f.read().strip()
        if name.startswith("wine-") and "/" not in name:
            shutil.rmtree(os.path.join(os.environ.get("TMPDIR", "/tmp"), name), ignore_errors=True)
    except OSError:
        pass
    shutil.rmtree(top, ignore_errors=True)


# --- The emulated machine ------------------------------------------------------------------
# Where this machine's kernel runs no 32-bit code, a whole emulated x86-64 machine does: qemu,
# with Debian's own kernel (its 32-bit emulation on) and a small initramfs of busybox and the
# modules for 9p, taken from Debian's packages into a cache folder outside the work tree. The
# guest's root is this machine's own, read-only, but for the folders a run writes and tmpfs
# on /tmp, /run and /dev/shm; it runs one command and powers off.
VM_DIR = os.environ.get("GLIMLNCH_VM_DIR", "/var/cache/glimlnch/vm")
VM_KERNEL = os.path.join(VM_DIR, "vmlinuz")
VM_INITRAMFS = os.path.join(VM_DIR, "initramfs.gz")
QEMU = "/usr/bin/qemu-system-x86_64"
BUSYBOX = "/bin/busybox"
# What the guest needs to reach this machine's files; their own dependencies come along.
VM_MODULES = ("virtio_pci", "9pnet_virtio", "9p")
VM_MEMORY = "8G"
NINEP = "trans=virtio,version=9p2000.L,msize=512000,cache=mmap"


def vm_missing():
    """Why the emulated machine cannot be had here, or "" when it can."""
    if IN_VM:
        return "this is the emulated machine already"
    for path, what in ((QEMU, "qemu-system-x86"), (VM_KERNEL, "its kernel"), (VM_INITRAMFS, "its initramfs")):
        if not os.path.exists(path):
            return "%s is missing (scripts/setup brings %s)" % (path, what)
    return ""


def _module_depends(path):
    """The modules a kernel module names in its depends= string."""
    with open(path, "rb") as f:
        found = re.search(rb"(?:^|\0)depends=([^\0]*)\0", f.read())
    return [m for m in found.group(1).decode().split(",") if m] if found else []


def vm_prepare():
    """Fetches Debian's kernel (never installed) and makes the initramfs, each when missing."""
    if os.path.isfile(VM_KERNEL) and os.path.isfile(VM_INITRAMFS):
        return
    os.makedirs(VM_DIR, exist_ok=True)
    work = tempfile.mkdtemp(prefix="glimlnch-vm-")
    try:
        depends = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], stdout=subprocess.PIPE,
                                 check=True).stdout.decode()
        found = re.search(r"Depends: (linux-image-[0-9][^\s]*-amd64)\b", depends)
        if not found:
            raise SystemExit("no kernel package named by linux-image-amd64: " + depends)
        package = found.group(1)
        subprocess.run(["apt-get", "download", "-qq", "-o", "APT::Sandbox::User=root", package], cwd=work,
                       check=True)
        deb = [n for n in os.listdir(work) if n.endswith(".deb")][0]
        unpacked = os.path.join(work, "x")
        subprocess.run(["dpkg-deb", "-x", os.path.join(work, deb), unpacked], check=True)
        release = os.listdir(os.path.join(unpacked, "lib", "modules"))[0]
        modules = {}
        for folder, _, names in os.walk(os.path.join(unpacked, "lib", "modules", release)):
            for name in names:
                if name.endswith(".ko"):
                    modules[name[:-3].replace("-", "_")] = os.path.join(folder, name)
        order = []

        def add(name):
            if name in order:
                return
            if name not in modules:
                raise SystemExit("the kernel package %s has no module %s" % (package, name))
            for dependency in _module_depends(modules[name]):
                add(dependency.replace("-", "_"))
            order.append(name)
        for name in VM_MODULES:
            add(name)
        tree = os.path.join(work, "initramfs")
        for folder in ("bin", "dev", "proc", "sys", "modules", "share", "host"):
            os.makedirs(os.path.join(tree, folder))
        shutil.copy(BUSYBOX, os.path.join(tree, "bin", "busybox"))
        for name in order:
            shutil.copy(modules[name], os.path.join(tree, "modules", name + ".ko"))
        with open(os.path.join(tree, "init"), "w") as f:
            f.write(VM_INIT % {"modules": " ".join(order), "ninep": NINEP})
        os.chmod(os.path.join(tree, "init"), 0o755)
        names = subprocess.run("find . | LC_ALL=C sort", shell=True, cwd=tree, stdout=subprocess.PIPE,
                               check=True).stdout
        archive = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=tree, input=names,
                                 stdout=subprocess.PIPE, check=True).stdout
        made = subprocess.run(["gzip", "-n", "-9"], input=archive, stdout=subprocess.PIPE, check=True).stdout
        for path, data in ((VM_INITRAMFS, made), (VM_KERNEL, None)):
            partial = path + ".part"
            if data is None:
                shutil.copy(os.path.join(unpacked, "boot", "vmlinuz-" + release), partial)
            else:
                with open(partial, "wb") as f:
                    f.write(data)
            os.replace(partial, path)
        with open(os.path.join(VM_DIR, "version"), "w") as f:
            f.write("%s %s\n" % (package, release))
    finally:
        shutil.rmtree(work, ignore_errors=True)


# The initramfs's own start: the modules, then the run's folder from this machine, whose
# guest.sh does the rest. Any failure powers the guest off, which the host sees as no exit code.
VM_INIT = """#!/bin/busybox sh
bb=/bin/busybox
$bb mount -t proc proc /proc
$bb mount -t sysfs sys /sys
$bb mount -t devtmpfs dev /dev
for m in %(modules)s; do
  $bb insmod /modules/$m.ko || { echo "glimlnch-vm: cannot load $m"; $bb poweroff -f; }
done
$bb mount -t 9p -o %(ninep)s run /share || { echo "glimlnch-vm: cannot mount the run's folder"; $bb poweroff -f; }
exec $bb sh /share/guest.sh
"""


def run_in_vm(command, writable=(), time_limit=7200, env=None, cwd=None):
    """Runs command (a list) in the emulated machine, as root in this machine's files, and
    answers its exit code; its output (standard output and error, together) comes out here as
    it goes. The guest can write only into ROOT, the folders in writable and its own tmpfs. A
    guest that does not come up, panics, or runs past time_limit seconds is a failure (exit
    code 125) with the last lines of its console; nothing is left running, and no folder.
    Answers the exit code and the output, as bytes."""
    missing = vm_missing()
    if missing:
        raise SystemExit("no emulated machine: " + missing)
    run = tempfile.mkdtemp(prefix="glimlnch-vm-run-")
    console, output, exit_file = (os.path.join(run, n) for n in ("console.log", "output.log", "exit"))
    shares = []
    for path in (ROOT,) + tuple(writable):
        if os.path.realpath(path) not in shares:
            shares.append(os.path.realpath(path))
    settings = dict(os.environ, GLIMLNCH_IN_VM="1", GLIMLNCH_TIME_SCALE=str(TIME_SCALE * EMULATED_TIME_SCALE),
                    **(env or {}))
    for name in ("TMPDIR", "DISPLAY", "PWD", "OLDPWD", "SHLVL", "_"):
        settings.pop(name, None)
    with open(os.path.join(run, "command.sh"), "w") as f:
        f.write("".join("export %s=%s\n" % (k, shlex.quote(v)) for k, v in sorted(settings.items())
                        if re.match(r"^[A-Za-z_][A-Za-z0-9_]*$", k)))
        f.write("cd %s || exit 125\n" % shlex.quote(cwd or os.getcwd()))
        f.write("exec %s\n" % " ".join(shlex.quote(a) for a in command))
    mounts = "".join('$bb mkdir -p /host%s && $bb mount -t 9p -o %s w%d /host%s || fail "cannot mount %s"\n' % (
        shlex.quote(p), NINEP, i, shlex.quote(p), p) for i, p in enumerate(shares))
    with open(os.path.join(run, "guest.sh"), "w") as f:
        f.write(VM_GUEST % {"ninep": NINEP, "mounts": mounts, "run": shlex.quote(run)})
    qemu = [QEMU, "-nodefaults", "-display", "none", "-no-reboot", "-m", VM_MEMORY, "-smp", str(min(os.cpu_count() or 1, 4)),
            "-kernel", VM_KERNEL, "-initrd", VM_INITRAMFS,
            "-append", "console=ttyS0 panic=-1 loglevel=4",
            "-serial", "file:" + console, "-serial", "file:" + output]
    if os.access("/dev/kvm", os.R_OK | os.W_OK):
        qemu += ["-accel", "kvm", "-cpu", "host"]
    else:
        qemu += ["-accel", "tcg,thread=multi"]
    for tag, path, extra in [("root", "/", ",readonly=on"), ("run", run, "")] + [
            ("w%d" % i, p, "") for i, p in enumerate(shares)]:
        qemu += ["-fsdev", "local,id=%s,path=%s,security_model=none,multidevs=remap%s" % (tag, path, extra),
                 "-device", "virtio-9p-pci,fsdev=%s,mount_tag=%s" % (tag, tag)]
    process = None
    code = 125
    try:
        process = subprocess.Popen(qemu, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.time() + time_limit
        shown = bytearray()
        while True:
            ended = process.poll() is not None
            _show_new(output, shown)
            if ended:
                break
            if time.time() > deadline:
                print("emulated machine: no end within %d s; stopped" % time_limit)
                break
            time.sleep(0.5)
        if process.poll() is None:
            process.kill()
        said = process.communicate()[0].decode(errors="replace").strip()
        if os.path.isfile(exit_file):
            with open(exit_file) as f:
                code = int(f.read().strip() or 125)
        else:
            tail = _read(console).decode(errors="replace").splitlines()[-15:]
            print("emulated machine: the command did not finish; qemu %s; its console's last lines:" % (
                "said: " + said if said else "exited with %s" % process.returncode))
            for line in tail:
                print("    " + line)
        sys.stdout.flush()
        return code, bytes(shown)
    finally:
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()
        shutil.rmtree(run, ignore_errors=True)


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def _show_new(path, shown):
    """Writes out what the file at path holds past the bytes in shown, and adds it to them."""
    try:
        with open(path, "rb") as f:
            f.seek(len(shown))
            data = f.read()
    except OSError:
        return
    if data:
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
        shown += data


# The guest's side of one run: this machine's files as its root, the writable folders over
# them, then the command, its output to the second serial port and its exit code into the run's
# folder.
VM_GUEST = """bb=/bin/busybox
fail() { echo "glimlnch-vm: $*"; $bb poweroff -f; }
$bb mount -t 9p -o %(ninep)s,ro root /host || fail "cannot mount this machine's files"
$bb mount -t proc proc /host/proc
$bb mount -t sysfs sys /host/sys
$bb mount -t devtmpfs dev /host/dev
$bb mkdir -p /host/dev/pts /host/dev/shm
$bb mount -t devpts devpts /host/dev/pts
$bb mount -t tmpfs -o mode=1777 shm /host/dev/shm
$bb mount -t tmpfs -o mode=1777 tmp /host/tmp
$bb mount -t tmpfs -o mode=755 run /host/run
%(mounts)s$bb mkdir -p /host%(run)s && $bb mount --bind /share /host%(run)s || fail "cannot mount the run's folder"
$bb stty -F /dev/ttyS1 raw -echo 2>/dev/null
$bb chroot /host /bin/sh %(run)s/command.sh >/dev/ttyS1 2>&1 </dev/null
echo $? >/share/exit
$bb sync
$bb poweroff -f
"""


def started(records):
    """The starts the records show, sorted: (module's long path, as the system names it in
    Unicode; command line bytes in the code page; show state or None)."""
    return sorted((bytes.fromhex(r["modulew"]).decode("utf-16-le"), bytes.fromhex(r["cmdline"]),
                   int(r["show"]) if int(r["flags"]) & STARTF_USESHOWWINDOW else None) for r in records)


def read_result(path):
    """The starter's RESULT file as a dict; empty when it wrote none."""
    if not os.path.exists(path):
        return {}
    with open(path, errors="replace") as f:
        return dict(line.strip().split("=", 1) for line in f if "=" in line)


def shorten_bytes(data, keep=200):
    """data cut down for a failure message, its length in the middle."""
    if data is None or len(data) < 2 * keep:
        return data
    return data[:keep] + b"...(%d bytes)..." % len(data) + data[-keep:]


def shell_prefix(name):
    """For the shell scripts: makes a prefix as the test programs do, with the 32-bit side when
    this machine runs 32-bit code, leaves its wineserver running, and prints shell assignments:
    top (the folder; winetest.py remove TOP takes it away), c (its C: drive on the host), wine
    (a wrapper of wine64 without address-space randomisation, which the programs Wine starts
    inherit), wineserver, wow64 (1 or 0), no32 (why not, when 0), mode32 (how 32-bit code runs
    here: native, emulated or none), and the exported variables that Wine reads."""
    mode, why = thirty_two_bit()
    can = mode == NATIVE
    wine = Wine(wow64=can, name=name)
    wrapper = os.path.join(wine.top, "wine64")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec setarch %s -R %s "$@"\n' % (os.uname().machine, WINE))
    os.chmod(wrapper, 0o755)
    wine.log.close()
    out = {"top": wine.top, "c": wine.drive_c, "wine": wrapper, "wineserver": WINESERVER,
           "wow64": "1" if can else "0", "no32": why, "mode32": mode}
    lines = ["%s=%s" % (k, shlex.quote(v)) for k, v in out.items()]
    lines += ["export %s=%s" % (k, shlex.quote(wine.env[k]))
              for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "LANG", "LC_ALL", "WINEDLLPATH") if k in wine.env]
    lines += ["unset DISPLAY"] + ([] if "WINEDLLPATH" in wine.env else ["unset WINEDLLPATH"])
    print("\n".join(lines))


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
        settings = dict(zip(options[::2], options[1::2]))
        if len(options) % 2 or set(settings) - {"--time-limit", "--writable"} or not command:
            return usage()
        writable = [settings["--writable"]] if "--writable" in settings else []
        return run_in_vm(command, writable=writable, time_limit=float(settings.get("--time-limit", 7200)))[0]
    if argv[1:2] == ["say"] and len(argv) == 3:
        say_emulated(argv[2], thirty_two_bit()[1])
        return 0
    if argv[1:2] == ["prefix"] and len(argv) == 3:
        shell_prefix(argv[2])
        return 0
    if argv[1:2] == ["remove"] and len(argv) == 3:
        remove_prefix(argv[2])
        return 0
    return usage()


def usage():
    print("usage: winetest.py probe | wow64-dir | vm-prepare | vm [--time-limit S] [--writable DIR] "
          "-- COMMAND... | say NAME | prefix NAME | remove TOP", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
