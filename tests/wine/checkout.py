"""The checkout the tests run from: where it is, and the version it names."""
import os
import re

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def project_version():
    """The version named by project(glimlnch VERSION ...) in CMakeLists.txt: the one place it is written."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        found = re.search(r"project\(glimlnch\s+VERSION\s+([0-9.]+)", f.read())
    if not found:
        raise SystemExit("no project(glimlnch VERSION ...) in CMakeLists.txt")
    return found.group(1)
