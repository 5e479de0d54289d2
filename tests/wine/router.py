"""Where 32-bit code runs here, and running a program there: the one piece that knows the kinds
of machine.

  native    this machine's own kernel runs 32-bit code: a 32-bit run runs here;
  emulated  it runs none, but the emulated machine (emulated.py), whose kernel does, is at
            hand: a 32-bit run goes there, said in one line with the reason;
            GLIMLNCH_EMULATE_32BIT=1 takes this path on a machine that runs 32-bit code, to try
            (and time) what most machines do;
  none      not even that (or GLIMLNCH_NO_32BIT=1, to try this path on any machine): a 32-bit
            run is reported as skipped, here, once, with the reason; a failure instead where
            GLIMLNCH_REQUIRE_32BIT=1 asks for every one. Nothing runs in its place.

Everything else asks this module: test programs (run_program, run_classic), shell scripts
through the command front (describe, run, natively), set-up (prepare, which hands run to the
kept prefixes' making). Inside the emulated machine the probe answers native, so a program sent
there runs its 32-bit part in place."""
import errno
import os
import subprocess
import sys
import tempfile
import shutil

import debianroot
import emulated
import keptprefix
import limits
import wow64dlls
from report import EXIT_SKIPPED

NATIVE, EMULATED, NONE = "native", "emulated", "none"
# A program's own limit on a real machine, where it gives none: the longest suite takes a few
# minutes there; each step inside has a shorter limit of its own.
PROGRAM_LIMIT = 1800

_where = None


def _kind():
    """(kind, why): how 32-bit x86 code runs here. Wine's WoW64 mode, and so the shipped i686
    file and a 32-bit setup program, need the same 32-bit code segment as a 32-bit Linux
    program, which a kernel with its 32-bit emulation off refuses. So the probe is a tiny
    32-bit Linux program made by the machine's own binutils. A probe that cannot be made is a
    broken set-up, not an answer: it stops the run."""
    global _where
    if os.environ.get("GLIMLNCH_NO_32BIT") == "1":
        return NONE, "GLIMLNCH_NO_32BIT=1 is set"
    if _where is None:
        if os.environ.get("GLIMLNCH_EMULATE_32BIT") == "1":
            can, why = False, "GLIMLNCH_EMULATE_32BIT=1 is set"
        else:
            can, why = _probe()
        if can:
            _where = NATIVE, ""
        else:
            missing = emulated.missing()
            _where = (EMULATED, why) if not missing else (NONE, why + "; and no emulated machine: " + missing)
    return _where


def describe():
    """(exit code, line) for the command front's probe: 0 native, 3 emulated, 1 none."""
    kind, why = _kind()
    line = "native: this machine runs 32-bit code" if kind == NATIVE else "%s: %s" % (kind, why)
    return {NATIVE: 0, NONE: 1, EMULATED: 3}[kind], line


def here():
    """Whether 32-bit code runs in this very process's machine: (True, "") or (False, why)."""
    kind, why = _kind()
    return kind == NATIVE, why


def nowhere():
    """Why no 32-bit code can be had at all here, or "" where it can (here or emulated): for a
    program that would make things first for a run that cannot be had."""
    kind, why = _kind()
    return why if kind == NONE else ""


def natively():
    """Like here(), said for figures: an emulated machine runs 32-bit code, but its times say
    nothing about a real machine's."""
    if emulated.IN_GUEST:
        return False, "this is the emulated machine, whose figures say nothing about a real one's"
    kind, why = _kind()
    if kind == EMULATED:
        why += "; an emulated machine runs it, but its figures say nothing about a real one's"
    return kind == NATIVE, why


def emulated_machine():
    """Why the emulated machine cannot be had, or "" when it can: for its own suite, and to try a
    native machine's paths in it on any machine."""
    if os.environ.get("GLIMLNCH_NO_32BIT") == "1":
        return "GLIMLNCH_NO_32BIT=1 is set"
    return emulated.missing()


def skipped(name, why, count=1):
    """Reports count runs under name as skipped (or failed, where GLIMLNCH_REQUIRE_32BIT=1 asks
    for every one); answers the exit code: EXIT_SKIPPED or 1."""
    if os.environ.get("GLIMLNCH_REQUIRE_32BIT") == "1":
        print("FAIL %s: needs 32-bit code, and GLIMLNCH_REQUIRE_32BIT=1 forbids skipping it: %s" % (name, why), flush=True)
        return 1
    print("skip %s: needs 32-bit code: %s" % (name, why), flush=True)
    return EXIT_SKIPPED


def say_emulated(name, why):
    print("%s: runs in the emulated machine (10 to 30 times slower than a real one), because %s" % (name, why),
          flush=True)


class Outcome:
    """What came of a test program's 32-bit cases that did not run in this process: run in the
    emulated machine (code and output, whose tally the report counts), or skipped (count of
    them, failed where GLIMLNCH_REQUIRE_32BIT=1)."""

    def __init__(self, code, output=None, count=0):
        self.code, self.output, self.count = code, output, count

    def count_into(self, report):
        if self.output is not None:
            report.add_output(self.code, self.output)
        elif self.code == EXIT_SKIPPED:
            report.skipped += self.count
        else:
            report.failed += self.count


def run_program(name, count, env=None, time_limit=PROGRAM_LIMIT):
    """Where a test program's count cases under name, which need 32-bit code, run. None: here;
    the program goes on. Else an Outcome: the same program with the same arguments (and env
    added) run in the emulated machine, or the cases skipped."""
    kind, why = _kind()
    if kind == NATIVE:
        return None
    if kind == EMULATED:
        say_emulated(name, why)
        code, output = emulated.run([sys.executable] + sys.argv, emulated.guest_limit(time_limit), env=env, name=name)
        return Outcome(code, output)
    return Outcome(skipped(name, why), count=count)


def run(command, name, writable=(), memory=None, time_limit=PROGRAM_LIMIT, each=(), times=False):
    """Runs command (a list) where 32-bit code runs, and answers its exit code; its output comes
    out here as it goes. In the emulated machine, it is said in one line for name, with the
    reason, and with times, where its time went. Where none runs, nothing runs: name is reported
    as skipped, or each of the names in each, one line apiece. time_limit is the command's limit
    on a real machine: here it is stopped at it (limits.run: its exit code then 124), and the
    guest's limit follows from it."""
    kind, why = _kind()
    if kind == NATIVE:
        # Its own limit, and stopped as every command is (limits.run), so that its exit traps run.
        return limits.run(command, limits.limit(time_limit), name=name)
    if kind == NONE:
        codes = [skipped(n, why) for n in (each or [name])]
        return max(codes)
    say_emulated(name, why)
    code = emulated.run(command, emulated.guest_limit(time_limit), writable=writable,
                        memory=memory or emulated.VM_MEMORY, name=name)[0]
    if times:
        emulated.say_times()
    return code


def run_classic(name, command, binds=(), writable=(), time_limit=PROGRAM_LIMIT):
    """Runs command (a list, relative to the checkout) in the root with classic 32-bit Wine
    (debianroot.CLASSIC) where 32-bit code runs, which its loader needs; answers its exit code.
    binds are debianroot.enter()'s; writable names folders here that it may write."""
    kind, why = _kind()
    if kind == NONE:
        return skipped(name, why)
    missing = debianroot.CLASSIC.missing()
    if missing:
        raise SystemExit("no root with classic 32-bit Wine: " + missing)
    enter = [sys.executable, os.path.abspath(debianroot.__file__), "enter", "classic"] + [
        "--bind=%s=%s" % pair for pair in binds] + ["--"] + list(command)
    print("%s: runs under classic 32-bit Wine in a root of its own (%s)" % (name, debianroot.CLASSIC.folder),
          flush=True)
    return run(enter, name, writable=writable, time_limit=time_limit)


def prepare(need):
    """Set-up's part for 32-bit runs: what need ("demo" or "all") calls for, made where missing.
    The emulated machine, where 32-bit runs go there, and for "all" on every machine (its own
    suite runs everywhere); Wine's 32-bit DLLs wherever 32-bit code runs; for "all", the root
    with classic Wine and the two Wine prefixes that the test programs copy (keptprefix, made
    where 32-bit code runs, by run()). Where no 32-bit code runs at all, nothing: says so.
    Answers an exit code."""
    kind, why = _kind()
    if kind == NONE and os.environ.get("GLIMLNCH_NO_32BIT") == "1":
        print("setup: nothing made for 32-bit runs: " + why, flush=True)
        return 0
    if need == "all" or kind != NATIVE:
        emulated.prepare()
        kind, why = _reprobe()
    if kind == NONE:
        print("setup: nothing made for 32-bit runs: " + why, flush=True)
        return 0
    wow64dlls.prepare()
    if need != "all":
        return 0
    # The root is made here (the guest has no network), and before the prefixes, which are then
    # made at once, in one guest: work here beside the emulated machine slowed it by more than
    # it took (two prefixes made one in each of two guests side by side crawled).
    if debianroot.prepare(debianroot.CLASSIC):
        print("setup: cannot make the root with classic 32-bit Wine", file=sys.stderr)
        return 1
    return keptprefix.prepare(run)


def _reprobe():
    global _where
    _where = None
    return _kind()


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
                os.strerror(e.errno), _kernel_says())
        if code == 42:
            return True, ""
        how = "was killed by signal %d" % -code if code < 0 else "ended with %d, not 42" % code
        return False, "a 32-bit program %s on this machine%s" % (how, _kernel_says())
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _kernel_says():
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
