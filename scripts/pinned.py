"""What scripts/nsis and scripts/provenance share: both fetch a pinned outside thing into a cache
folder (tests/wine/cache.py) and check it by its digest, read files that may be missing, and
are run with a subcommand."""
import argparse
import hashlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "wine"))
import cache  # noqa: E402  (the cache folders' one helper, beside the test machinery)
import limits  # noqa: E402  (a network step's limit, and how it is stopped)

__all__ = ["cache", "digest", "limits", "read", "subcommands"]


def digest(path, algorithm="sha256"):
    """The file's digest, as hex."""
    found = hashlib.new(algorithm)
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            found.update(block)
    return found.hexdigest()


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
