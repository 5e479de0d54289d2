"""What the programs that test under Wine share: whether this machine runs 32-bit code at all,
a throwaway prefix with a persistent wineserver (and Wine's 32-bit side, for WoW64 runs), the
64-bit helper programs, the records that the recorder leaves when it stands in for the
screensaver or a .pvq file, and the pass/fail/skip report.

Run as a command, it serves the shell scripts the same set-up:
    winetest.py probe            "yes" and exit 0 when this machine runs 32-bit code; "no: WHY"
                                 and exit 1 when it cannot; exit 2 when the probe itself fails
    winetest.py wow64-dir        where Wine's 32-bit DLLs are kept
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


_probed = None


def runs_32bit():
    """Whether this machine runs 32-bit x86 code: (True, "") or (False, why). Wine's WoW64 mode,
    and so the shipped i686 file and a 32-bit setup program, need the same 32-bit code segment
    as a 32-bit Linux program, which a kernel with its 32-bit emulation off refuses. So the
    probe is a tiny 32-bit Linux program made by the machine's own binutils. GLIMLNCH_NO_32BIT=1
    makes it answer "cannot", to try that path on any machine. A probe that cannot be made is
    a broken set-up, not an answer: it stops the run."""
    global _probed
    if os.environ.get("GLIMLNCH_NO_32BIT") == "1":
        return False, "GLIMLNCH_NO_32BIT=1 is set"
    if _probed is None:
        _probed = _probe()
    return _probed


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
    fails leaves no server running and no prefix behind."""

    def __init__(self, wow64, relay=(), overrides="", dialogs_wait=False, display=None, name="wine"):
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
        self.env.pop("DISPLAY", None)
        self.env.pop("WINEDLLPATH", None)
        if display:
            self.env["DISPLAY"] = display
        if wow64:
            self.env["WINEDLLPATH"] = WOW64_DIR
        try:
            os.mkdir(self.prefix)
            self.boot(wow64, relay, dialogs_wait)
        except BaseException:
            self.close()
            raise

    def boot(self, wow64, relay, dialogs_wait):
        subprocess.run([WINESERVER, "-p"], env=self.env, stdout=self.log, stderr=self.log, check=True)
        subprocess.run([WINE, "wineboot", "-i"], env=self.env, stdout=self.log, stderr=self.log, check=True,
                       timeout=300)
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
            subprocess.run([WINESERVER, "-w"], env=self.env, stdout=self.log, stderr=self.log, timeout=60)
            subprocess.run([WINESERVER, "-p"], env=self.env, stdout=self.log, stderr=self.log, check=True)
        if relay:
            self.command(["reg", "add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude", "/t", "REG_SZ",
                          "/d", ";".join("KERNEL32." + f for f in relay), "/f"])
        os.makedirs(self.unix(LOG_DIR), exist_ok=True)

    def command(self, args):
        """Runs one of Wine's own programs (reg, regedit) for set-up; stops the run if it fails."""
        subprocess.run([WINE] + args, env=self.env, stdout=self.log, stderr=self.log, check=True, timeout=120)

    def close(self):
        if not self.log.closed:
            self.log.close()
        remove_prefix(self.top)

    def unix(self, path):
        """The host path of a C: path (the names used here are the ones on disk)."""
        assert path[:3].upper() == "C:\\", path
        parts = [p for p in path[3:].split("\\") if p]
        return os.path.join(self.drive_c, *parts)

    def run(self, args, lang=None, timeout=120, trace=None):
        """Runs a program and answers its exit code; with trace, a file path, the relay trace
        and Wine's error messages go there, and so does the program's error stream."""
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

    def starter_command(self, form, *args, env=None):
        """The starter's command line in a form ("--open", "--open-class", "--open-link", "--unicode", or
        None for a plain start), with RESULT and args, and with env, {name: value}, set for what
        it starts; an earlier RESULT is removed first."""
        result = self.unix(RESULT)
        if os.path.exists(result):
            os.remove(result)
        settings = [a for name, value in (env or {}).items() for a in ("--env", "%s=%s" % (name, value))]
        return [STARTER] + settings + ([form] if form else []) + [RESULT] + list(args)

    def starter(self, form, *args, env=None, **run):
        """Runs the starter as starter_command() gives it; answers its exit code and RESULT as a
        dict. run goes to run()."""
        code = self.run(self.starter_command(form, *args, env=env), **run)
        return code, read_result(self.unix(RESULT))

    def start_command(self, application, command_line, flags=STARTF_USESHOWWINDOW, show=1, count=1, directory=None,
                      unicode=False, env=None):
        """The starter's command line that starts application count times with exactly
        command_line and the start-up flags and show state, in directory, and waits for all it
        started. The command line is bytes in the code page, or with unicode a text started as
        Unicode, as a user's shell does. An application of "-" leaves it to the command line's
        first token."""
        with open(self.unix(COMMAND_LINE), "w") as f:
            f.write((command_line.encode("utf-8") if unicode else command_line).hex())
        return self.starter_command("--unicode" if unicode else None, application, "@" + COMMAND_LINE, str(flags),
                                    str(show), str(count), directory or "-", env=env)

    def start(self, application, command_line, flags=STARTF_USESHOWWINDOW, show=1, count=1, directory=None,
              unicode=False, env=None, **run):
        """Runs start_command(); answers like starter(). run goes to run()."""
        code = self.run(self.start_command(application, command_line, flags, show, count, directory, unicode, env),
                        **run)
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


def remove_prefix(top):
    """Stops the wineserver of the prefix in top and removes top, with the server's socket folder."""
    prefix = os.path.join(top, "prefix")
    if os.path.isdir(prefix):
        subprocess.run([WINESERVER, "-k"], env=dict(os.environ, WINEPREFIX=prefix),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
    inherit), wineserver, wow64 (1 or 0), no32 (why not, when 0), and the exported variables
    that Wine reads."""
    can, why = runs_32bit()
    wine = Wine(wow64=can, name=name)
    wrapper = os.path.join(wine.top, "wine64")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec setarch %s -R %s "$@"\n' % (os.uname().machine, WINE))
    os.chmod(wrapper, 0o755)
    wine.log.close()
    out = {"top": wine.top, "c": wine.drive_c, "wine": wrapper, "wineserver": WINESERVER,
           "wow64": "1" if can else "0", "no32": why}
    lines = ["%s=%s" % (k, shlex.quote(v)) for k, v in out.items()]
    lines += ["export %s=%s" % (k, shlex.quote(wine.env[k]))
              for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "LANG", "LC_ALL", "WINEDLLPATH") if k in wine.env]
    lines += ["unset DISPLAY"] + ([] if "WINEDLLPATH" in wine.env else ["unset WINEDLLPATH"])
    print("\n".join(lines))


def main(argv):
    if argv[1:2] == ["probe"] and len(argv) == 2:
        try:
            can, why = runs_32bit()
        except ProbeBroken as e:
            print(e.code, file=sys.stderr)
            return 2
        print("yes: this machine runs 32-bit code" if can else "no: " + why)
        return 0 if can else 1
    if argv[1:2] == ["wow64-dir"] and len(argv) == 2:
        print(WOW64_DIR)
        return 0
    if argv[1:2] == ["prefix"] and len(argv) == 3:
        shell_prefix(argv[2])
        return 0
    if argv[1:2] == ["remove"] and len(argv) == 3:
        remove_prefix(argv[2])
        return 0
    print("usage: winetest.py probe | wow64-dir | prefix NAME | remove TOP", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
