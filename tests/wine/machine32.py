"""Where 32-bit code runs: on this machine's own kernel, in an emulated x86-64 machine that
this module boots where the kernel runs none, or not at all; the probe that tells which; and a
Debian root with classic 32-bit Wine, entered natively or in the emulated machine."""
import errno
import fcntl
import lzma
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

from checkout import ROOT
from report import EXIT_SKIPPED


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


def run_32bit(report, name, count, env=None):
    """Where a test program's count cases under name, which need 32-bit code, run: the one
    question a suite asks of the kind of machine, and the only answer that differs. None: here,
    where this kernel runs 32-bit code (the emulated machine's does); the caller goes on. Else
    they ran elsewhere or not at all, and the answer is (exit code, output): the same program
    with the same arguments (and env added) run in the emulated machine, said in one line with
    the reason; or, where not even that can be had, (EXIT_SKIPPED, None), the cases reported as
    skipped on report (failed, with GLIMLNCH_REQUIRE_32BIT=1)."""
    mode, why = thirty_two_bit()
    if mode == NATIVE:
        return None
    if mode == EMULATED:
        say_emulated(name, why)
        return run_in_vm([sys.executable] + sys.argv, env=env)
    report.skip_32bit(name, why, count=count)
    return EXIT_SKIPPED, None


def run_where_32bit(command, name=None, writable=(), time_limit=7200, memory=None, times=False):
    """Runs command (a list) where 32-bit code runs, and answers its exit code; its output comes
    out here as it goes. Here where this kernel runs 32-bit code (or where none runs at all: the
    command's own suites then report their 32-bit runs as skipped); else in the emulated machine,
    said in one line with the reason when name is given, and with times, where its time went.
    writable, time_limit and memory are run_in_vm()'s."""
    mode, why = thirty_two_bit()
    if mode != EMULATED:
        return subprocess.run(command).returncode
    if name:
        say_emulated(name, why)
    code = run_in_vm(command, writable=writable, time_limit=time_limit, memory=memory or VM_MEMORY)[0]
    if times:
        say_vm_times()
    return code


def say_vm_times():
    """Where the last run_in_vm's time went, in one line."""
    print("emulated machine: " + ", ".join(
        "%s %s" % (what, "?" if vm_times.get(key) is None else "%.0f s" % vm_times[key])
        for key, what in (("up", "up and the command begun in"), ("command", "the command took"),
                          ("off", "powered off in"), ("all", "in all"))))
    sys.stdout.flush()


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
# A guest's memory, taken from this machine only as it is used: one run (a suite, the demo)
# needs a few GB for its Wine prefix on the guest's /tmp and what it has read of this
# machine's files; runs side by side need more.
VM_MEMORY = "6G"
NINEP = "trans=virtio,version=9p2000.L,msize=512000,cache=mmap"
# This machine's own files are only read there, and nothing a run writes lands in them (the
# checkout and the writable folders are mounts of their own, with the mode above), so the guest
# keeps what it has read: every Wine start reads its DLLs, NLS tables and the root's programs
# again, and over 9p without a cache each read goes back to this machine (the i686 suite took
# 331 s so, 206 s with the root cached).
ROOT_NINEP = "trans=virtio,version=9p2000.L,msize=512000,cache=loose"
# The guest runs only this project's own test programs, for a few minutes, so its kernel leaves
# out its defences against programs that read its memory through the processor's speculation
# (retpolines, barriers, buffer fills at each switch): emulated, they only cost time, about a
# twelfth of a Windows program's start there (35.5 s against 38.6 s, the mean of three pairs).
VM_KERNEL_SPEED = "mitigations=off"


def vm_missing():
    """Why the emulated machine cannot be had here, or "" when it can."""
    if IN_VM:
        return "this is the emulated machine already"
    for path, what in ((QEMU, "qemu-system-x86"), (VM_KERNEL, "its kernel"), (VM_INITRAMFS, "its initramfs")):
        if not os.path.exists(path):
            return "%s is missing (scripts/setup brings %s)" % (path, what)
    return ""


def _module_bytes(path):
    """A kernel module file's contents, unpacked when it is compressed with xz."""
    with open(path, "rb") as f:
        data = f.read()
    return lzma.decompress(data) if path.endswith(".xz") else data


def _module_depends(data):
    """The modules a kernel module names in its depends= string."""
    found = re.search(rb"(?:^|\0)depends=([^\0]*)\0", data)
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
        # Debian 12's package has them in /lib/modules, Debian 13's in /usr/lib/modules and
        # compressed with xz, which busybox's insmod does not read; a module built into the
        # kernel (modules.builtin) needs no loading.
        top = next(p for p in (os.path.join(unpacked, "usr", "lib", "modules"), os.path.join(unpacked, "lib", "modules"))
                   if os.path.isdir(p))
        release = os.listdir(top)[0]
        modules = {}
        for folder, _, names in os.walk(os.path.join(top, release)):
            for name in names:
                for ending in (".ko", ".ko.xz"):
                    if name.endswith(ending):
                        modules[name[:-len(ending)].replace("-", "_")] = os.path.join(folder, name)
        builtin = {os.path.basename(line.strip())[:-3].replace("-", "_")
                   for line in _read(os.path.join(top, release, "modules.builtin")).decode().splitlines()}
        order = []

        def add(name):
            if name in order or (name in builtin and name not in modules):
                return
            if name not in modules:
                raise SystemExit("the kernel package %s has no module %s" % (package, name))
            for dependency in _module_depends(_module_bytes(modules[name])):
                add(dependency.replace("-", "_"))
            order.append(name)
        for name in VM_MODULES:
            add(name)
        tree = os.path.join(work, "initramfs")
        for folder in ("bin", "dev", "proc", "sys", "modules", "share", "host"):
            os.makedirs(os.path.join(tree, folder))
        shutil.copy(BUSYBOX, os.path.join(tree, "bin", "busybox"))
        for name in order:
            with open(os.path.join(tree, "modules", name + ".ko"), "wb") as f:
                f.write(_module_bytes(modules[name]))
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


# Where the last run_in_vm's time went, in seconds (to the nearest poll): until the guest was up
# and the command began, the command itself, the power-off, and all of it; None where unknown.
vm_times = {}


def run_in_vm(command, writable=(), time_limit=7200, env=None, cwd=None, memory=VM_MEMORY):
    """Runs command (a list) in the emulated machine, as root in this machine's files, and
    answers its exit code; its output (standard output and error, together) comes out here as
    it goes. The guest can write only into ROOT, the folders in writable and its own tmpfs. A
    guest that does not come up, panics, or runs past time_limit seconds is a failure (exit
    code 125) with the last lines of its console; nothing is left running, and no folder.
    memory is the guest's, as qemu's -m takes it.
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
        # The moment the guest is up and the command begins, for vm_times.
        f.write(": >%s\n" % shlex.quote(os.path.join(run, "started")))
        f.write("cd %s || exit 125\n" % shlex.quote(cwd or os.getcwd()))
        f.write("exec %s\n" % " ".join(shlex.quote(a) for a in command))
    mounts = "".join('$bb mkdir -p /host%s && $bb mount -t 9p -o %s w%d /host%s || fail "cannot mount %s"\n' % (
        shlex.quote(p), NINEP, i, shlex.quote(p), p) for i, p in enumerate(shares))
    with open(os.path.join(run, "guest.sh"), "w") as f:
        f.write(VM_GUEST % {"root_ninep": ROOT_NINEP, "mounts": mounts, "run": shlex.quote(run)})
    qemu = [QEMU, "-nodefaults", "-display", "none", "-no-reboot", "-m", memory, "-smp", str(min(os.cpu_count() or 1, 4)),
            "-kernel", VM_KERNEL, "-initrd", VM_INITRAMFS,
            "-append", "console=ttyS0 panic=-1 loglevel=4 " + VM_KERNEL_SPEED,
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
        launched = time.time()
        deadline = launched + time_limit
        shown = bytearray()
        up = done = None
        while True:
            ended = process.poll() is not None
            _show_new(output, shown)
            if up is None and os.path.exists(os.path.join(run, "started")):
                up = time.time()
            if done is None and os.path.exists(exit_file):
                done = time.time()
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
        ended = time.time()
        vm_times.clear()
        vm_times.update(up=None if up is None else up - launched, command=None if None in (up, done) else done - up,
                        off=None if done is None else ended - done, all=ended - launched)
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
$bb mount -t 9p -o %(root_ninep)s,ro root /host || fail "cannot mount this machine's files"
$bb mount -t proc proc /host/proc
$bb mount -t sysfs sys /host/sys
$bb mount -t devtmpfs dev /host/dev
$bb mkdir -p /host/dev/pts /host/dev/shm
$bb ln -sf /proc/self/fd /host/dev/fd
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


# --- A root with classic 32-bit Wine --------------------------------------------------------
# Wine 8.0's WoW64 mode draws no window of a 32-bit program, so the shipped setup's pages are
# drawn by classic 32-bit Wine (Debian's wine32:i386), whose 32-bit loader is a 32-bit Linux
# program. Installed on this machine it would take every 32-bit run into classic mode, and it
# replaces some 200 packages, libc among them; so it lives in a Debian root of its own, made by
# mmdebstrap from Debian's packages into a cache folder beside the emulated machine's kernel,
# and entered with chroot: here where this kernel runs 32-bit code, else in the emulated
# machine. The root is only read; each run gets its own tmpfs on /tmp, with the checkout bound
# into it at CLASSIC_CHECKOUT, and its own mount namespace, so nothing outlives the run.
CLASSIC_DIR = os.environ.get("GLIMLNCH_CLASSIC_DIR", "/var/cache/glimlnch/classic")
# Wine (its 32-bit loader with it), a display to draw on and the tools to press keys and take
# screenshots there, fonts for the setup's thirteen languages (DejaVu for the letters of code
# page 1250, which the font Wine found for Tahoma lacked: Polish showed boxes), Python for the test program, and
# the locales of those languages, which pick the setup's language.
CLASSIC_PACKAGES = ("wine", "wine32", "wine64", "xvfb", "xdotool", "imagemagick", "fonts-dejavu-core", "fonts-noto-cjk",
                    "python3", "locales", "procps")
CLASSIC_LOCALES = ("de_DE", "fr_FR", "es_ES", "it_IT", "pt_BR", "nl_NL", "pl_PL", "ru_RU", "ja_JP", "zh_CN", "zh_TW",
                   "ko_KR")
CLASSIC_SUITE = "bookworm"
# Where the checkout is seen inside the root.
CLASSIC_CHECKOUT = "/tmp/checkout"
IN_CLASSIC = os.environ.get("GLIMLNCH_IN_CLASSIC") == "1"


def _classic_recipe():
    """What the root is made of, as kept beside it: a root made from another recipe is made anew."""
    return "%s %s %s\n" % (CLASSIC_SUITE, " ".join(CLASSIC_PACKAGES), " ".join(CLASSIC_LOCALES))


def classic_missing():
    """Why the root with classic 32-bit Wine cannot be had here, or "" when it can."""
    if IN_CLASSIC:
        return "this is the root already"
    mode, why = thirty_two_bit()
    if mode == NONE:
        return "it runs 32-bit code, and " + why
    if _read(os.path.join(CLASSIC_DIR, "recipe")).decode() != _classic_recipe():
        return "%s is missing or was made from another recipe (scripts/setup makes it)" % CLASSIC_DIR
    return ""


def classic_prepare():
    """Makes the root with mmdebstrap, when it is missing or was made from another recipe; says
    how long that took. Two set-ups at once take turns: the second finds the root made."""
    os.makedirs(os.path.dirname(CLASSIC_DIR), exist_ok=True)
    with open(CLASSIC_DIR + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        _classic_make()


def _classic_make():
    if _read(os.path.join(CLASSIC_DIR, "recipe")).decode() == _classic_recipe():
        return
    partial = CLASSIC_DIR + ".part"
    shutil.rmtree(partial, ignore_errors=True)
    began = time.time()
    locales = "".join("%s.UTF-8 UTF-8\\n" % name for name in CLASSIC_LOCALES)
    subprocess.run(["mmdebstrap", "--quiet", "--variant=apt", "--architectures=amd64,i386",
                    "--include=" + ",".join(CLASSIC_PACKAGES),
                    "--customize-hook=printf '%s' >\"$1/etc/locale.gen\"" % locales,
                    "--customize-hook=chroot \"$1\" locale-gen >/dev/null",
                    CLASSIC_SUITE, partial], check=True)
    with open(os.path.join(partial, "recipe"), "w") as f:
        f.write(_classic_recipe())
    shutil.rmtree(CLASSIC_DIR, ignore_errors=True)
    os.replace(partial, CLASSIC_DIR)
    print("made the root with classic 32-bit Wine in %s in %.0f s" % (CLASSIC_DIR, time.time() - began))


def run_classic(name, command, env=None, writable=(), binds=()):
    """Runs command (a list; paths in it relative to the checkout, which is its working folder)
    in the root with classic 32-bit Wine, as root, and answers its exit code; its output comes
    out here as it goes. It runs here where this kernel runs 32-bit code, else in the emulated
    machine, and says so in one line, with the reason (unless name is None). env adds to what
    the command sees of this environment (the GLIMLNCH_ and GLIMTEST_ settings); writable names
    folders in the root (by their paths here) that the command may write in the emulated machine
    too; binds holds (folder here, folder in the root) pairs, the one seen in place of the
    other for this run."""
    missing = classic_missing()
    if missing:
        raise SystemExit("no root with classic 32-bit Wine: " + missing)
    mode, why = thirty_two_bit()
    where = "natively, because this kernel runs 32-bit code" if mode == NATIVE else \
        "in an emulated machine (10 to 30 times slower than a real one), because " + why
    if name is not None:
        print("%s: runs under classic 32-bit Wine in a root of its own (%s), %s" % (name, CLASSIC_DIR, where))
        sys.stdout.flush()
    settings = {k: v for k, v in os.environ.items() if k.startswith(("GLIMLNCH_", "GLIMTEST_"))}
    settings.update(env or {})
    settings.update(GLIMLNCH_IN_CLASSIC="1", HOME="/tmp/home", LANG="C.UTF-8", PATH="/usr/sbin:/usr/bin:/sbin:/bin")
    if mode == EMULATED:
        settings["GLIMLNCH_TIME_SCALE"] = str(TIME_SCALE * EMULATED_TIME_SCALE)
    script = CLASSIC_ENTER % {
        "root": shlex.quote(CLASSIC_DIR), "checkout": shlex.quote(ROOT), "inside": shlex.quote(CLASSIC_CHECKOUT),
        "binds": "".join('mount --bind %s "$r"%s\n' % (shlex.quote(here), shlex.quote(there)) for here, there in binds),
        "env": " ".join(shlex.quote("%s=%s" % kv) for kv in sorted(settings.items())),
        "command": " ".join(shlex.quote(a) for a in command)}
    enter = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script]
    if mode == NATIVE:
        return subprocess.run(enter).returncode
    return run_in_vm(enter, writable=writable)[0]


# Inside a mount namespace of its own: the root's /proc, /dev, /sys, a tmpfs on its /tmp and
# the checkout in it, the folders bound in, then chroot, with only the settings given.
CLASSIC_ENTER = """set -e
r=%(root)s
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mount -t sysfs sys "$r/sys"
mount -t tmpfs -o mode=1777 tmp "$r/tmp"
mkdir -p "$r"%(inside)s "$r/tmp/home"
mount --bind %(checkout)s "$r"%(inside)s
%(binds)sset +e
chroot "$r" /usr/bin/env -i %(env)s /bin/sh -c 'cd "$0" && exec "$@"' %(inside)s %(command)s
"""
