"""The emulated machine: a whole x86-64 machine under qemu, whose own kernel (Debian's, with its
32-bit emulation on) runs 32-bit code where this machine's kernel runs none. It boots Debian's
kernel with a small initramfs of busybox and the modules for 9p, made once into a cache folder
(cache.made, keyed by the kernel package's version, busybox's, the init script as written, with
its 9p options, the module list and this code); the guest's root is this machine's own,
read-only, but for the folders a run writes and tmpfs on /tmp, /run and /dev/shm; it runs one
command and powers off.

Whether a run goes here is the router's to say (router.py); this module only runs what it is
given."""
import lzma
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

import cache
from checkout import ROOT
from limits import SCALE, SCALE_SETTING, fetch, limit

# Set for everything that runs in the emulated machine.
GUEST_SETTING = "GLIMLNCH_IN_VM"
IN_GUEST = os.environ.get(GUEST_SETTING) == "1"
# Everything runs 10 to 30 times slower there: each step's limit is scaled by this for what runs in it.
TIME_SCALE = 30
# Settings of this machine's that say what this machine can do, and so never reach the guest:
# there 32-bit code runs whatever this machine's kernel does.
HOST_ONLY = ("GLIMLNCH_NO_32BIT", "GLIMLNCH_EMULATE_32BIT")
# Time for the guest to come up and power off, on a real machine (scaled like the rest).
BOOT_LIMIT = 60
# Time for the guest to come up, until its command begins, as this machine's clock sees it: 6 to
# 8 s under TCG on a quiet machine, 40 s on a busy one; a guest that never comes up is named so.
UP_LIMIT = 300
# Debian's kernel package, fetched by set-up: a mirror that hangs is named so.
FETCH_LIMIT = 600

VM_DIR = cache.folder("vm", "GLIMLNCH_VM_DIR")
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
# Left to itself, the kernel finds the time-stamp counter of qemu's default processor
# "unsynchronized" and keeps time by the emulated HPET, five times slower to read (200,000
# readings of the time: 1.58 s against 0.33 s), and Wine's programs and server, waking each other
# through pipes, read the time often. tsc=reliable skips that check (under TCG every processor's
# counter is qemu's one count; whole runs on it passed), and idle=halt replaces a routine for an
# old AMD processor's erratum with the plain halt. The three together: a prefix and eight
# program starts in a guest alone took 30 s against 48 s; six prefixes side by side with 36
# starts, 116 and 119 s against 127 and 133 s (run new, old, old, new).
VM_KERNEL_SPEED = "mitigations=off idle=halt tsc=reliable clocksource=tsc"


def guest_limit(seconds):
    """The guest's time limit for a command whose own limit is seconds on a real machine: that
    limit as it holds in the guest, and the guest's start and power-off. A step inside the
    command that hangs is so reported by the command, within its own limit, before the guest's
    runs out."""
    return limit(TIME_SCALE * (seconds + BOOT_LIMIT))


def missing():
    """Why the emulated machine cannot be had here, or "" when it can (set-up makes it: prepare())."""
    if IN_GUEST:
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


def _kernel_package():
    """(name, version) of the kernel package that linux-image-amd64 names in the package lists."""
    depends = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], stdout=subprocess.PIPE,
                             check=True).stdout.decode()
    found = re.search(r"Depends: (linux-image-[0-9][^\s]*-amd64)\b", depends)
    if not found:
        raise SystemExit("no kernel package named by linux-image-amd64: " + depends)
    policy = subprocess.run(["apt-cache", "policy", found.group(1)], stdout=subprocess.PIPE, check=True).stdout.decode()
    version = re.search(r"Candidate: (\S+)", policy)
    return found.group(1), version.group(1) if version else "?"


def _key():
    """Everything the kernel and the initramfs are made from."""
    busybox = subprocess.run(["dpkg-query", "-S", BUSYBOX], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    owner = busybox.decode().split(":")[0].strip() or "busybox-static"
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", owner], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL).stdout.decode()
    # The archive's tools too: their versions decide the initramfs's bytes.
    tools = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version}\n", "cpio", "gzip"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL).stdout.decode()
    return "kernel %s %s\nbusybox %s %s\nmodules %s\ninit %s\n%smade by %s\n" % (
        _kernel_package() + (owner, version, " ".join(VM_MODULES), cache.source(_init(VM_MODULES)), tools,
                             cache.source(_make, _init, _module_bytes, _module_depends, _key)))


def prepare():
    """Fetches Debian's kernel (never installed) and makes the initramfs into the cache folder,
    unless they are there from today's recipe."""
    cache.made(VM_DIR, _key(), _make, "the emulated machine's kernel and initramfs")


def _make(into):
    work = tempfile.mkdtemp(prefix="glimlnch-vm-")
    try:
        package = _kernel_package()[0]
        fetch(["apt-get", "download", "-qq", "-o", "APT::Sandbox::User=root", package], FETCH_LIMIT,
              "apt-get download " + package, cwd=work)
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
            f.write(_init(order))
        os.chmod(os.path.join(tree, "init"), 0o755)
        names = subprocess.run("find . | LC_ALL=C sort", shell=True, cwd=tree, stdout=subprocess.PIPE,
                               check=True).stdout
        archive = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=tree, input=names,
                                 stdout=subprocess.PIPE, check=True).stdout
        made = subprocess.run(["gzip", "-n", "-9"], input=archive, stdout=subprocess.PIPE, check=True).stdout
        with open(os.path.join(into, os.path.basename(VM_INITRAMFS)), "wb") as f:
            f.write(made)
        shutil.copy(os.path.join(unpacked, "boot", "vmlinuz-" + release), os.path.join(into, os.path.basename(VM_KERNEL)))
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


def _init(modules):
    """The init script as written into the initramfs: with the modules to load, in order, and
    the 9p options of the run's folder."""
    return VM_INIT % {"modules": " ".join(modules), "ninep": NINEP}


# Where the last run's time went, in seconds (to the nearest poll): until the guest was up
# and the command began, the command itself, the power-off, and all of it; None where unknown.
times = {}


def run(command, time_limit, writable=(), env=None, cwd=None, memory=VM_MEMORY, up_limit=None, name=None):
    """Runs command (a list) in the emulated machine, as root in this machine's files; its output
    (standard output and error, together) comes out here as it goes. The guest can write only
    into ROOT, the folders in writable and its own tmpfs. A guest that does not come up within
    up_limit seconds (default limit(UP_LIMIT)), panics, or runs past time_limit seconds
    (guest_limit() gives it for a command) is a failure (exit code 125) with the last lines of
    its console; nothing is left running, and no folder, and the limit's message names the run
    (name, else the emulated machine). memory is the guest's, as qemu's -m takes it.
    Answers the exit code and the output, as bytes."""
    why = missing()
    if why:
        raise SystemExit("no emulated machine: " + why)
    up_limit = limit(UP_LIMIT) if up_limit is None else up_limit
    run = tempfile.mkdtemp(prefix="glimlnch-vm-run-")
    process = None
    code = 125
    try:
        console, output, exit_file = (os.path.join(run, n) for n in ("console.log", "output.log", "exit"))
        shares = []
        for path in (ROOT,) + tuple(writable):
            if os.path.realpath(path) not in shares:
                shares.append(os.path.realpath(path))
        settings = dict(os.environ, **{GUEST_SETTING: "1", SCALE_SETTING: str(SCALE * TIME_SCALE)}, **(env or {}))
        for setting in ("TMPDIR", "DISPLAY", "PWD", "OLDPWD", "SHLVL", "_") + HOST_ONLY:
            settings.pop(setting, None)
        with open(os.path.join(run, "command.sh"), "w") as f:
            f.write("".join("export %s=%s\n" % (k, shlex.quote(v)) for k, v in sorted(settings.items())
                            if re.match(r"^[A-Za-z_][A-Za-z0-9_]*$", k)))
            # The moment the guest is up and the command begins, for times.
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
        # Always TCG, even where /dev/kvm is there: on a machine that is itself a guest, KVM can
        # be offered and still never start the kernel (seen: nothing after "Probing EDD"), and
        # TCG is the one accelerator every machine here has been seen to boot.
        qemu += ["-accel", "tcg,thread=multi"]
        for tag, path, extra in [("root", "/", ",readonly=on"), ("run", run, "")] + [
                ("w%d" % i, p, "") for i, p in enumerate(shares)]:
            qemu += ["-fsdev", "local,id=%s,path=%s,security_model=none,multidevs=remap%s" % (tag, path, extra),
                     "-device", "virtio-9p-pci,fsdev=%s,mount_tag=%s" % (tag, tag)]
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
            if up is None and time.time() > launched + up_limit:
                print("%s: the emulated machine did not come up within %d s; stopped" % (
                    name or "emulated machine", up_limit))
                break
            if time.time() > deadline:
                print("%s: no end within %d s in the emulated machine; stopped" % (name or "emulated machine",
                                                                                    time_limit))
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
        times.clear()
        times.update(up=None if up is None else up - launched, command=None if None in (up, done) else done - up,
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


def say_times():
    """Where the last run's time went, in one line."""
    print("emulated machine: " + ", ".join(
        "%s %s" % (what, "?" if times.get(key) is None else "%.0f s" % times[key])
        for key, what in (("up", "up and the command begun in"), ("command", "the command took"),
                          ("off", "powered off in"), ("all", "in all"))), flush=True)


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


