"""The checkout the tests run from: where it is, the version it names, the setup it makes and the
languages the setup speaks."""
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


def setup_languages():
    """The setup's languages, in its order, from package/languages.nsh: (NSIS's name, locale as
    the manifests name it, e.g. "de-DE")."""
    path = os.path.join(ROOT, "package", "languages.nsh")
    with open(path, encoding="utf-8") as f:
        found = re.findall(r'^!insertmacro LANGUAGE "(\w+)" ([a-z]{2}-[A-Z]{2})\s*$', f.read(), re.M)
    if not found:
        raise SystemExit("no languages in " + path)
    return found


def posix_locale(locale):
    """The POSIX locale of a manifest's locale: de-DE is de_DE.UTF-8."""
    return locale.replace("-", "_") + ".UTF-8"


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
