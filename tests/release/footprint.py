"""What the setup program adds, in each of its two modes, and where it lies in a Wine prefix:
one list for every test program that looks at an install (the installer suite, the pages)."""
import os

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# The license beside the launcher, as Notepad wants it (CRLF line ends).
with open(os.path.join(ROOT, "LICENSE"), "rb") as f:
    LICENSE_TXT = f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
# The icon at every size, installed beside the launcher by the setup.
with open(os.path.join(ROOT, "res", "glimlnch-full.ico"), "rb") as f:
    FULL_ICON = f.read()

# The two install modes: for everyone who uses the computer, and just for the user who runs it.
ALL, USER = "all users", "current user"
MODES = (ALL, USER)
UNINSTALL_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
# The Add/Remove entry's key; its name is also what a package manager knows the install by.
OUR_KEY = UNINSTALL_KEY + "\\glimlnch"
OPEN_WITH_KEY = "Software\\Classes\\Applications\\glimlnch.exe"
OPEN_COMMAND_KEY = OPEN_WITH_KEY + "\\shell\\open\\command"
SHORTCUT = "GLIMMORA Settings.lnk"
ALL_USERS_PROGRAMS = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"
# The files an install puts into its folder, and nothing else.
FILES = ["LICENSE.txt", "glimlnch.exe", "glimlnch.ico", "uninstall.exe"]


def read(wine, path):
    """The bytes of the file at a Windows path of wine's prefix, or None."""
    host = wine.unix(path)
    if not os.path.isfile(host):
        return None
    with open(host, "rb") as f:
        return f.read()


def files_problems(wine, folder, files, exe):
    """What is wrong with the files an install put in folder: exactly files there, glimlnch.exe
    the bytes of exe (a path here), LICENSE.txt and, where files has it, glimlnch.ico ours."""
    problems = []
    host = wine.unix(folder)
    present = sorted(os.listdir(host)) if os.path.isdir(host) else None
    if present != files:
        problems.append("%s holds %r, want %s" % (folder, present, ", ".join(files)))
    with open(exe, "rb") as f:
        if read(wine, folder + "\\glimlnch.exe") != f.read():
            problems.append("the installed glimlnch.exe is not " + exe)
    if read(wine, folder + "\\LICENSE.txt") != LICENSE_TXT:
        problems.append("the installed LICENSE.txt is not the repository's LICENSE with CRLF line ends")
    if "glimlnch.ico" in files and read(wine, folder + "\\glimlnch.ico") != FULL_ICON:
        problems.append("the installed glimlnch.ico is not res/glimlnch-full.ico")
    return problems


def prefix_user(wine):
    """The name of the user a Wine prefix was made for."""
    names = [n for n in sorted(os.listdir(wine.unix("C:\\users"))) if n != "Public"]
    return names[-1] if names else os.environ.get("USER") or "root"


class Footprint:
    """Where a setup of kind ("i686", or "x86_64" for the 64-bit build of the script) puts things
    in each mode, for the user of a prefix."""

    def __init__(self, kind, user):
        # A 32-bit setup on 64-bit Windows gets the 32-bit Program Files and registry view.
        self.view = "32" if kind == "i686" else "64"
        self.program_files = "C:\\Program Files (x86)" if kind == "i686" else "C:\\Program Files"
        self.home = "C:\\users\\" + user

    def hive(self, mode):
        """What the starter's --values puts before a key of mode's hive."""
        return "HKCU\\" if mode == USER else ""

    def entry_view(self, mode):
        """The registry view of mode's Add/Remove entry: the setup's own for everyone; a user's
        hive has one view only."""
        return self.view if mode == ALL else "64"

    def entry(self, mode):
        """mode's Add/Remove entry, as the starter's --values takes it: (view, key)."""
        return self.entry_view(mode), self.hive(mode) + OUR_KEY

    def keys(self, mode):
        """Every registry key the setup adds in mode, as (view, key): the Add/Remove entry, the
        "Open with" class and its open command. (Classes are read in the 64-bit view.)"""
        hive = self.hive(mode)
        return [self.entry(mode), ("64", hive + OPEN_WITH_KEY), ("64", hive + OPEN_COMMAND_KEY)]

    def programs(self, mode):
        """The Start menu's Programs folder of mode."""
        if mode == USER:
            return self.home + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"
        return ALL_USERS_PROGRAMS

    def shortcut(self, mode):
        return self.programs(mode) + "\\" + SHORTCUT

    def default_folder(self, mode):
        """Where mode's install goes when no folder is named: Program Files, or the user's own
        programs folder (the known folder UserProgramFiles)."""
        if mode == USER:
            return self.home + "\\AppData\\Local\\Programs\\GLIMMORA"
        return self.program_files + "\\GLIMMORA"


def parse_values(answer):
    """The starter's --values answer as {name: (type, bytes)}, with the subkeys' names under
    "\\"; None for a key that is missing."""
    outcome = {}
    for line in answer.decode("utf-8").splitlines():
        name, _, value = line.partition("=")
        outcome[name] = value
    if outcome.get("missing") == "1":
        return None
    found = {"\\": sorted(n[1:] for n, v in outcome.items() if v == "key")}
    for name, value in outcome.items():
        if value != "key":
            kind, _, data = value.partition(":")
            found[name] = (int(kind), bytes.fromhex(data))
    return found


def parse_link(answer):
    """The starter's --link answer: the shortcut's target, directory, arguments and icon (its
    file and index)."""
    fields = dict(line.split("=", 1) for line in answer.decode("utf-8").splitlines() if "=" in line)
    return {k: fields.get(k) for k in ("target", "directory", "arguments", "icon")}

# What the Windows Installer package puts into its folder: the same but for the uninstaller,
# which is Windows Installer's own (msiexec /x, or Add/Remove Programs), and the icon, which
# Windows Installer keeps with the product's other icons.
MSI_FILES = [name for name in FILES if name not in ("uninstall.exe", "glimlnch.ico")]
