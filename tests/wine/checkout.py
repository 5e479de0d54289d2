"""The checkout the tests run from: where it is, the version it names, and the setup it makes."""
import importlib.machinery
import os
import re
import subprocess
import types

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def project_version():
    """The version named by project(glimlnch VERSION ...) in CMakeLists.txt: the one place it is written."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        found = re.search(r"project\(glimlnch\s+VERSION\s+([0-9.]+)", f.read())
    if not found:
        raise SystemExit("no project(glimlnch VERSION ...) in CMakeLists.txt")
    return found.group(1)


def nsis():
    """scripts/nsis, as a module: where the fixed NSIS lives, and the table of holes."""
    path = os.path.join(ROOT, "scripts", "nsis")
    loader = importlib.machinery.SourceFileLoader("nsis", path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    loader.exec_module(module)
    return module


def make_setup(version, exe, out, script=None, target=None):
    """scripts/make-setup, with the NSIS that set-up fetched first in PATH; target
    "amd64-unicode" makes the 64-bit build of the script."""
    env = dict(os.environ, PATH=nsis().bin_dir() + os.pathsep + os.environ.get("PATH", ""))
    if target:
        env["GLIMLNCH_SETUP_TARGET"] = target
    subprocess.run([os.path.join(ROOT, "scripts", "make-setup"), version, exe, out] + ([script] if script else []),
                   check=True, env=env)
