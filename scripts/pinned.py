"""What scripts/nsis, scripts/provenance and the manifests' check share: each fetches a pinned
outside thing into a cache folder (tests/wine/cache.py) and checks it by its digest; the
schemas come from npm packages (NpmFiles). The scripts also read files that may be missing,
and are run with a subcommand."""
import argparse
import base64
import hashlib
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "wine"))
import cache  # noqa: E402  (the cache folders' one helper, beside the test machinery)
import limits  # noqa: E402  (a network step's limit, and how it is stopped)

__all__ = ["NpmFiles", "cache", "digest", "limits", "read", "subcommands"]
# Fetching a package from the npm registry: a registry that hangs is named so.
NPM_LIMIT = 600


def digest(path, algorithm="sha256"):
    """The file's digest, as hex."""
    found = hashlib.new(algorithm)
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            found.update(block)
    return found.hexdigest()


class NpmFiles:
    """Files of a pinned npm package (a schema, say) kept in a cache folder: fetched by set-up
    (prepare), read by a check (path), which refuses a folder made from another pin."""

    def __init__(self, folder, package, version, integrity, wanted, what):
        self.folder, self.package, self.version, self.integrity = folder, package, version, integrity
        self.wanted = dict(wanted)  # {member of the tarball: file name in the folder}
        self.what = "%s (%s@%s)" % (what, package, version)

    def key(self):
        return "%s@%s %s\nfiles %s\nmade by %s\n" % (self.package, self.version, self.integrity,
                                                      " ".join(sorted(self.wanted.values())),
                                                      cache.source(NpmFiles))

    def fetch(self, into):
        """Fetches the package from the npm registry, checks its tarball against the pinned
        integrity (npm's SHA-512 form) and writes each wanted member into the folder into. Exits,
        naming the package, where the registry cannot be reached, the tarball is another or a
        member is missing."""
        scratch = tempfile.mkdtemp(prefix="glimlnch-npm.")
        named = "%s@%s" % (self.package, self.version)
        try:
            limits.fetch(["npm", "pack", "--silent", named], NPM_LIMIT, "npm pack " + named, cwd=scratch,
                         stdout=subprocess.DEVNULL)
            tarball = os.path.join(scratch, [n for n in os.listdir(scratch) if n.endswith(".tgz")][0])
            got = "sha512-" + base64.b64encode(bytes.fromhex(digest(tarball, "sha512"))).decode()
            if got != self.integrity:
                raise SystemExit("%s from the npm registry is %s, not the pinned %s" % (named, got, self.integrity))
            wanted = dict(self.wanted)
            with tarfile.open(tarball) as t:
                for member in t.getmembers():
                    if member.name in wanted and member.isfile():
                        with t.extractfile(member) as src, \
                                open(os.path.join(into, wanted.pop(member.name)), "wb") as dst:
                            dst.write(src.read())
            if wanted:
                raise SystemExit("%s lacks %s" % (named, ", ".join(sorted(wanted))))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def prepare(self):
        cache.made(self.folder, self.key(), self.fetch, self.what)

    def path(self, name):
        if not cache.current(self.folder, self.key()):
            raise SystemExit("%s is not in %s as pinned: scripts/setup fetches it" % (self.what, self.folder))
        return os.path.join(self.folder, name)


def read(path):
    """The text of the file at path, or "" where there is none."""
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def subcommands(doc, commands, argv):
    """Runs the subcommand that argv names and answers its exit code. commands holds (name,
    function, arguments, help), each argument a (name, argparse keywords) pair; the function
    gets the values by name and answers an exit code (None for 0). doc, the script's own
    text, is its --help; a wrong command line exits 2, with the usage."""
    parser = argparse.ArgumentParser(prog=os.path.join("scripts", os.path.basename(argv[0])),
                                     description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="subcommand", required=True, metavar="SUBCOMMAND")
    for name, function, arguments, text in commands:
        p = sub.add_parser(name, help=text, description=text)
        for argument, keywords in arguments:
            p.add_argument(argument, **keywords)
        p.set_defaults(function=function)
    options = vars(parser.parse_args(argv[1:]))
    del options["subcommand"]
    return options.pop("function")(**options) or 0
