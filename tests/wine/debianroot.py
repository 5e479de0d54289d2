"""Debian roots: made by mmdebstrap from the machine's own Debian mirror into a cache folder
(cache.made, keyed by the recipe, mmdebstrap's version and this code), and entered with chroot
in a mount namespace of their own, so that nothing of a run outlives it. Two recipes:

  classic   Debian 12 with classic 32-bit Wine (wine32:i386), a virtual display, the tools to
            press keys and take screenshots there, fonts and the locales of the setup's
            thirteen languages: Wine 8.0's WoW64 mode draws no window of a 32-bit program, so
            the shipped setup's pages are drawn there. Installed on this machine it would take
            every 32-bit run into classic mode, and it replaces some 200 packages, libc among
            them. Its 32-bit loader is a 32-bit Linux program: the router says where it can run.
  debianNN  a minimal root (--variant=apt, no more than a container image has) of the release
            this machine is not, set up by the project's own scripts/setup quick inside: the
            whole run repeats the quick run there, so that neither release rots.

How a root is entered, for every recipe: the root bound onto itself with what is mounted in it
(a mount point, as mmdebstrap run inside wants; in the emulated machine a folder the run may
write lies inside the root) and private; its own /proc and /sys; this machine's /dev, its
mounts not shared back; a tmpfs on /tmp; the machine's resolver and the certificates it trusts
(npm's registry may be reached through a proxy that signs with a certificate of the machine's
own; the root's bundle is written anew whenever a package adds to it, so this one lies beside
it); the checkout at CHECKOUT (bound, or with copy a copy of the work tree as git would commit
it, with a repository of its own for the scripts that ask git for the files); then chroot,
with only the GLIMLNCH_ and GLIMTEST_ settings and GLIMLNCH_IN_ROOT naming the recipe.
"""
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

import cache
import limits
from checkout import ROOT, nsis, posix_locale, setup_languages

SUITES = {"12": "bookworm", "13": "trixie"}
# The frozen mirror's Release files are past their Valid-Until (apt.conf.d/ of this machine).
APT_OPTIONS = ('Acquire::Check-Valid-Until "false"', 'Acquire::Check-Date "false"')
# Where the checkout is seen inside a root, and the machine's trusted certificates.
CHECKOUT = "/tmp/checkout"
TRUST = "/etc/ssl/machine-ca-certificates.crt"
# Set inside a root, to its recipe's name.
ROOT_SETTING = "GLIMLNCH_IN_ROOT"
IN_ROOT = os.environ.get(ROOT_SETTING, "")

# The classic root: Wine with its 32-bit loader, Xvfb, xdotool and ImageMagick for the pages,
# fonts for the setup's thirteen languages (DejaVu for the letters of code page 1250, which the
# font Wine found for Tahoma lacked: Polish showed boxes), Python for the test program, and the
# locales of those languages, which pick the setup's language.
CLASSIC_PACKAGES = ("wine", "wine32", "wine64", "xvfb", "xdotool", "imagemagick", "fonts-dejavu-core", "fonts-noto-cjk",
                    "python3", "locales", "procps")
# (English, the first, runs under C.UTF-8: the setup's language where none of its own fits.)
CLASSIC_LOCALES = tuple(posix_locale(locale)[:-len(".UTF-8")] for _, locale in setup_languages()[1:])


class Recipe:
    """A root: its name, folder, Debian suite, and what mmdebstrap is asked for beyond the
    minimal variant; copy says whether a run gets a copy of the work tree rather than the
    checkout itself; setup is a command run inside once the root is made (and again before
    each run, where it has nothing to do)."""

    def __init__(self, name, suite, options=(), copy=False, setup=None, setting=None):
        self.name, self.suite, self.options, self.copy, self.setup = name, suite, tuple(options), copy, setup
        self.folder = cache.folder(name, setting)

    def key(self):
        version = subprocess.run(["mmdebstrap", "--version"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL).stdout.decode().strip()
        return "root %s: Debian %s from %s, %s\n%s\n%s\nmade by %s\n" % (
            self.name, self.suite, nsis().mirror(), version, "; ".join(APT_OPTIONS), " ".join(self.options),
            cache.source(Recipe.make))

    def make(self, into):
        target = os.path.join(into, "root")
        command = (["mmdebstrap", "--quiet", "--variant=apt"] + ["--aptopt=" + o for o in APT_OPTIONS]
                   + list(self.options) + [self.suite, target, nsis().mirror()])
        code = _run(command)
        if code:
            raise subprocess.CalledProcessError(code, command)
        with open(os.path.join(target, cache.KEY_FILE), "w") as f:
            f.write(self.key())

    def root(self):
        """The root's own folder (the cache folder holds it and its key)."""
        return os.path.join(self.folder, "root")

    def missing(self):
        """Why the root cannot be entered, or "" when it can (set-up makes it)."""
        if IN_ROOT:
            return "this is a root already"
        if not cache.current(self.folder, self.key()):
            return "%s is missing or was made from another recipe (scripts/setup makes it)" % self.folder
        return ""


CLASSIC = Recipe("classic", "bookworm", setting="GLIMLNCH_CLASSIC_DIR", options=(
    "--architectures=amd64,i386", "--include=" + ",".join(CLASSIC_PACKAGES),
    "--customize-hook=printf '%s' >\"$1/etc/locale.gen\"" % "".join("%s.UTF-8 UTF-8\\n" % n for n in CLASSIC_LOCALES),
    "--customize-hook=chroot \"$1\" locale-gen >/dev/null"))


def this_release():
    with open("/etc/os-release") as f:
        fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return fields.get("VERSION_ID", "").strip('"')


def other(release=None):
    """The minimal root of release (12 or 13), by default the one this machine is not."""
    release = release or ("12" if this_release() == "13" else "13")
    return Recipe("debian" + release, SUITES[release], copy=True, setup=["scripts/setup", "quick"])


def prepare(recipe):
    """The root, made unless it is there from today's recipe, then set up inside (its setup)."""
    cache.made(recipe.folder, recipe.key(), recipe.make, "the root %s (Debian %s)" % (recipe.name, recipe.suite))
    if recipe.setup:
        code = enter(recipe, recipe.setup)
        if code:
            print("%s failed in the root %s (exit %d)" % (" ".join(recipe.setup), recipe.name, code), file=sys.stderr)
        return code
    return 0


ENTER = """set -e
r=%(root)s
mount --rbind "$r" "$r"
mount --make-rprivate "$r"
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mount --make-rslave "$r/dev"
mount -t sysfs sys "$r/sys"
mount -t tmpfs -o mode=1777 tmp "$r/tmp"
mkdir -p "$r"%(checkout)s "$r/tmp/home"
# Where the root can be written (not in the emulated machine, which sees it read-only and has
# no network anyway).
cp -L /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  { mkdir -p "$r/etc/ssl" && cp -L /etc/ssl/certs/ca-certificates.crt "$r"%(trust)s; } 2>/dev/null || true
fi
%(checkout_in)s
%(binds)sset +e
chroot "$r" /usr/bin/env -i %(env)s /bin/sh -c 'cd "$0" && exec "$@"' %(checkout)s %(command)s
"""


def enter(recipe, command, binds=(), root=None):
    """Runs command (a list; paths in it relative to the checkout, its working folder) in the
    root, as root, here, and answers its exit code; its output comes out here as it goes. binds
    holds (folder here, folder in the root) pairs, the one seen in place of the other for this
    run. root is the root's folder, when not the recipe's own (a fresh one)."""
    root = root or recipe.root()
    settings = {k: v for k, v in os.environ.items() if k.startswith(("GLIMLNCH_", "GLIMTEST_"))}
    settings.update({ROOT_SETTING: recipe.name}, HOME="/tmp/home", LANG="C.UTF-8",
                    PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                    TERM=os.environ.get("TERM", "dumb"))
    if os.path.isfile("/etc/ssl/certs/ca-certificates.crt"):
        settings["NPM_CONFIG_CAFILE"] = TRUST
    inside = '"$r"' + shlex.quote(CHECKOUT)
    checkout_in = ("tests/copy-tree %s\ngit -C %s init -q" % (inside, inside) if recipe.copy
                   else "mount --bind %s %s" % (shlex.quote(ROOT), inside))
    script = ENTER % {"root": shlex.quote(root), "checkout": shlex.quote(CHECKOUT), "trust": shlex.quote(TRUST),
                      "checkout_in": checkout_in,
                      "binds": "".join('mkdir -p "$r"%s && mount --bind %s "$r"%s\n' % (
                          shlex.quote(t), shlex.quote(h), shlex.quote(t)) for h, t in binds),
                      "env": " ".join(shlex.quote("%s=%s" % kv) for kv in sorted(settings.items())),
                      "command": " ".join(shlex.quote(a) for a in command)}
    # On a terminal, Ctrl-C reaches all of it at once, and a shell in the root keeps the terminal.
    return _run(["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script], cwd=ROOT,
                session=not (sys.stdin and sys.stdin.isatty()))


# The steps that fetch from the network, by their program, and their limits on a real machine:
# mmdebstrap makes a root in under a minute from a near mirror, in several from a slow one.
FETCH_LIMITS = {"mmdebstrap": 1800}


def _run(command, session=True, **popen):
    """Runs command to its end and answers its exit code. With session, in a session of its own,
    so that when this process is stopped (by Ctrl-C, or from outside, which a background job
    gets alone), the command and what it started are stopped as limits.run() stops a command:
    asked as a stop from outside asks, and given time to take down what they mounted and made
    (mmdebstrap does so) before they are killed. A step that fetches from the network is
    stopped so at its limit too, named."""
    seconds = FETCH_LIMITS.get(command[0])
    return limits.run(command, seconds and limits.limit(seconds), name=command[0], session=session, **popen)


def run_fresh(recipe, command):
    """Runs command in a new root of recipe that nothing was installed into, removed afterwards:
    what a newcomer with that release meets, from nothing."""
    scratch = tempfile.mkdtemp(prefix="glimlnch-%s-" % recipe.name, dir="/var/tmp")
    try:
        recipe.make(scratch)
        return enter(recipe, command, root=os.path.join(scratch, "root"))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def run(recipe, command):
    """Runs command in the kept root of recipe, made and set up first where needed."""
    code = prepare(recipe)
    if code:
        return code
    print("%s in the root %s (Debian %s, %s)" % (" ".join(command), recipe.name, recipe.suite, recipe.folder), flush=True)
    return enter(recipe, command)


def main(argv):
    """The step that the router sends where 32-bit code runs: "enter classic [--bind=HERE=THERE]...
    -- COMMAND" runs COMMAND in the root with classic Wine (enter())."""
    args = argv[1:]
    split = args.index("--") if "--" in args else len(args)
    words, command = args[:split], args[split + 1:]
    binds = [tuple(w[len("--bind="):].split("=", 1)) for w in words[2:] if w.startswith("--bind=") and "=" in w[7:]]
    if words[:2] != ["enter", "classic"] or len(binds) != len(words) - 2 or not command:
        print("usage: debianroot.py enter classic [--bind=HERE=THERE]... -- COMMAND", file=sys.stderr)
        return 2
    # Stopped from outside, it ends as by an exception, so that the root's run is stopped as
    # _run() stops it.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda n, _: sys.exit(128 + n))
    return enter(CLASSIC, command, binds=binds)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
