"""What the programs that test under Wine share: a throwaway prefix with a persistent
wineserver (and Wine's 32-bit side, for WoW64 runs), the 64-bit helper programs, and the
records that the recorder leaves when it stands in for the screensaver or a .pvq file."""
import ctypes
import os
import re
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
# Wine's 32-bit Windows DLLs, where scripts/setup puts them (scripts/wow64.sh).
WOW64_DIR = os.environ.get("GLIMLNCH_WOW64_DIR", "/var/cache/glimlnch/wow64")
# Where every recorder writes its record.
LOG_DIR = "C:\\glimtest\\log"
# Where the starter writes what came of a run, and where it reads a long command line from.
RESULT = "C:\\glimtest\\result.txt"
COMMAND_LINE = "C:\\glimtest\\cmdline.hex"

STARTF_USESHOWWINDOW = 1


def project_version():
    """The version named by project(glimlnch VERSION ...) in CMakeLists.txt: the one place it is written."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        found = re.search(r"project\(glimlnch\s+VERSION\s+([0-9.]+)", f.read())
    if not found:
        raise SystemExit("no project(glimlnch VERSION ...) in CMakeLists.txt")
    return found.group(1)


class Report:
    """A test program's tally: one line a check or case, "ok   NAME" or "FAIL NAME", and the
    closing line "N passed, M failed"."""

    def __init__(self):
        self.passed = self.failed = 0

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

    def summary(self):
        """Prints the closing line; answers the exit code."""
        print("%d passed, %d failed" % (self.passed, self.failed))
        return 1 if self.failed else 0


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
    """One fresh prefix for a whole test program, with a persistent wineserver. With relay, a
    list of KERNEL32 function names, runs asked for a trace get Wine's relay trace of just
    those calls. overrides are added to WINEDLLOVERRIDES; with dialogs_wait, a dialog waits
    for a click that never comes."""

    def __init__(self, wow64, relay=(), overrides="", dialogs_wait=False):
        fixed_address_space()
        self.top = tempfile.mkdtemp(prefix="glimlnch-wine-")
        self.prefix = os.path.join(self.top, "prefix")
        os.mkdir(self.prefix)
        self.log = open(os.path.join(self.top, "wine.log"), "wb")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=" + (";" + overrides if overrides else ""),
                        LANG="C.UTF-8", LC_ALL="", GLIMTEST_LOG=LOG_DIR)
        self.env.pop("DISPLAY", None)
        if wow64:
            # Made with the 32-bit DLLs at hand, the prefix gets its syswow64 folder.
            if not os.path.isfile(os.path.join(WOW64_DIR, "i386-windows", "kernel32.dll")):
                raise SystemExit("Wine's 32-bit DLLs are not in %s (run scripts/setup)" % WOW64_DIR)
            self.env["WINEDLLPATH"] = WOW64_DIR
        subprocess.run([WINESERVER, "-p"], env=self.env, stdout=self.log, stderr=self.log, check=True)
        subprocess.run([WINE, "wineboot", "-i"], env=self.env, stdout=self.log, stderr=self.log, check=True,
                       timeout=300)
        self.drive_c = os.path.join(self.prefix, "drive_c")
        # Without the 32-bit side a 32-bit program "runs" with exit code 0 and does nothing.
        if wow64 and not os.path.isfile(os.path.join(self.drive_c, "windows", "syswow64", "kernel32.dll")):
            raise SystemExit("the Wine prefix has no 32-bit side (no syswow64\\kernel32.dll)")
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
        subprocess.run([WINESERVER, "-k"], env=self.env, stdout=self.log, stderr=self.log)
        self.log.close()
        # Debian's Wine keeps the server's socket in a folder of its own under TMPDIR, named in
        # the prefix's "wineserver" file; it goes with the prefix.
        try:
            with open(os.path.join(self.prefix, "wineserver")) as f:
                name = f.read().strip()
            if name.startswith("wine-") and "/" not in name:
                shutil.rmtree(os.path.join(os.environ.get("TMPDIR", "/tmp"), name), ignore_errors=True)
        except OSError:
            pass
        shutil.rmtree(self.top, ignore_errors=True)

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

    def starter(self, form, *args, **run):
        """Runs the starter in a form ("--open", "--open-class", "--unicode", or None for a plain start), with
        RESULT and args; answers its exit code and RESULT as a dict. run goes to run()."""
        result = self.unix(RESULT)
        if os.path.exists(result):
            os.remove(result)
        code = self.run([STARTER] + ([form] if form else []) + [RESULT] + list(args), **run)
        return code, read_result(result)

    def start(self, application, command_line, flags=STARTF_USESHOWWINDOW, show=1, count=1, directory=None,
              unicode=False, **run):
        """Starts application count times with exactly command_line and the start-up flags and
        show state, in directory, and waits for all it started; answers like starter(). The
        command line is bytes in the code page, or with unicode a text started as Unicode, as a
        user's shell does. An application of "-" leaves it to the command line's first token."""
        with open(self.unix(COMMAND_LINE), "w") as f:
            f.write((command_line.encode("utf-8") if unicode else command_line).hex())
        return self.starter("--unicode" if unicode else None, application, "@" + COMMAND_LINE, str(flags), str(show),
                            str(count), directory or "-", **run)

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
