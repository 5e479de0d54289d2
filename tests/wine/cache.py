"""Things made once into a cache folder outside the work tree (the emulated machine, the Debian
roots, the kept Wine prefixes, NSIS, Wine's 32-bit DLLs, CycloneDX's and Scoop's schemas), each keyed by
everything it was made from: a recipe text that names the packages and their versions, the
settings, and the source of the code that made it. The key is kept in the folder ("made-from"); a folder whose key is not
today's is made anew, so that a change to any of those reaches a cache made before it.

A thing is made into FOLDER.part and swapped in whole, under FOLDER.lock: two set-ups at once
take turns, and the second finds it made."""
import contextlib
import fcntl
import hashlib
import inspect
import os
import shutil
import time

KEY_FILE = "made-from"
# Where the caches live unless a setting says otherwise: named here alone (the shell scripts ask
# front.py cache-folder).
DEFAULT_TOP = "/var/cache/glimlnch"
TOP = os.environ.get("GLIMLNCH_CACHE") or DEFAULT_TOP


def folder(name, setting=None):
    """A cache folder's path: GLIMLNCH_CACHE/name, or what the setting names (a test's own)."""
    return (os.environ.get(setting) if setting else None) or os.path.join(TOP, name)


def source(*things):
    """A short SHA-256 of the source code of functions, classes or modules, and of texts: for a
    key, so that a change to what makes a thing reaches its cache."""
    digest = hashlib.sha256()
    for thing in things:
        digest.update(thing.encode() if isinstance(thing, str) else inspect.getsource(thing).encode())
    return digest.hexdigest()[:16]


def key_of(path):
    """The key a cache folder was made with, or None."""
    try:
        with open(os.path.join(path, KEY_FILE)) as f:
            return f.read()
    except OSError:
        return None


def current(path, key):
    """Whether the folder at path was made with key."""
    return key_of(path) == key


@contextlib.contextmanager
def locked(path):
    """Holds path's lock: set-ups at once take turns."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@contextlib.contextmanager
def making(path, key, what):
    """made() for a caller that makes the thing itself: yields None where the folder at path
    was made with key, else the partial folder to make it in, swapped in when the block ends
    without an exception (and removed when it ends with one). Holds path's lock meanwhile."""
    with locked(path):
        if current(path, key):
            yield None
            return
        partial = path + ".part"
        shutil.rmtree(partial, ignore_errors=True)
        os.makedirs(partial)
        began = time.time()
        try:
            yield partial
            with open(os.path.join(partial, KEY_FILE), "w") as f:
                f.write(key)
        except BaseException:
            shutil.rmtree(partial, ignore_errors=True)
            raise
        shutil.rmtree(path, ignore_errors=True)
        os.replace(partial, path)
        print("made %s in %s in %.0f s" % (what, path, time.time() - began), flush=True)


def made(path, key, make, what):
    """The folder at path, made by make(partial) into path + ".part" unless it was made with key;
    says what was made and how long it took. Answers path. make may leave files in partial
    only; a failure leaves the old folder as it was and no partial one."""
    with making(path, key, what) as partial:
        if partial:
            make(partial)
    return path
