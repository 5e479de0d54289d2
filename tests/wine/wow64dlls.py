"""Wine's 32-bit Windows DLLs, for running the shipped i686 file in Wine's WoW64 mode (here, or
in the emulated machine): the i386-windows DLLs of libwine:i386, at the installed libwine's
version, unpacked into a cache folder by set-up. The package itself is never installed, nor is
wine32:i386 (a 32-bit Linux program)."""
import os
import shlex
import shutil
import subprocess
import tempfile

import cache
import limits

# Read as wow64dlls.WOW64_DIR at each use: tests/cache-keys points it at a folder of its own.
WOW64_DIR = cache.folder("wow64", "GLIMLNCH_WOW64_DIR")


def libwine_version():
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libwine:amd64"], stdout=subprocess.PIPE,
                          check=True).stdout.decode()


def key(version):
    return "libwine:i386 %s\nmade by %s\n" % (version, cache.source(_fetch))


def prepare():
    """The DLLs in their cache folder, fetched unless they are there for the installed libwine."""
    version = libwine_version()
    cache.made(WOW64_DIR, key(version), lambda into: _fetch(into, version),
               "Wine's 32-bit Windows DLLs (libwine:i386 %s)" % version)


def _fetch(into, version):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    foreign = subprocess.run(["dpkg", "--print-foreign-architectures"], stdout=subprocess.PIPE, check=True).stdout
    if b"i386" not in foreign.split():
        subprocess.run(["dpkg", "--add-architecture", "i386"], check=True)
        limits.fetch(["apt-get", "update", "-qq"], 600, "apt-get update (i386 added)", env=env)
    fetch = tempfile.mkdtemp(prefix="glimlnch-wow64-")
    try:
        limits.fetch(["apt-get", "download", "-qq", "-o", "APT::Sandbox::User=root", "libwine:i386=" + version],
                     600, "apt-get download of libwine:i386", cwd=fetch, env=env)
        deb = [n for n in os.listdir(fetch) if n.endswith(".deb")][0]
        subprocess.run("dpkg-deb --fsys-tarfile %s | tar -x -C %s ./usr/lib/i386-linux-gnu/wine/i386-windows" % (
            shlex.quote(os.path.join(fetch, deb)), shlex.quote(fetch)), shell=True, check=True)
        shutil.move(os.path.join(fetch, "usr", "lib", "i386-linux-gnu", "wine", "i386-windows"),
                    os.path.join(into, "i386-windows"))
        # Without this link a 32-bit program that opens a window cannot load the graphics driver.
        os.symlink("/usr/lib/x86_64-linux-gnu/wine/x86_64-unix", os.path.join(into, "x86_64-unix"))
    finally:
        shutil.rmtree(fetch, ignore_errors=True)
