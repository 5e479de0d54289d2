"""What the recorder leaves when it stands in for the screensaver or a .pvq file, and what
the starter writes of a run it made."""
import os

STARTF_USESHOWWINDOW = 1


def started(records):
    """The starts the records show, sorted: (module's long path, as the system names it in
    Unicode; command line bytes in the code page; show state or None)."""
    return sorted((bytes.fromhex(r["modulew"]).decode("utf-16-le"), bytes.fromhex(r["cmdline"]),
                   int(r["show"]) if int(r["flags"]) & STARTF_USESHOWWINDOW else None) for r in records)


def read_result(path):
    """The starter's RESULT file as a dict; empty when it wrote none."""
    if not os.path.exists(path):
        return {}
    with open(path, errors="replace") as f:
        return dict(line.strip().split("=", 1) for line in f if "=" in line)


def shorten_bytes(data, keep=200):
    """data cut down for a failure message, its length in the middle."""
    if data is None or len(data) < 2 * keep:
        return data
    return data[:keep] + b"...(%d bytes)..." % len(data) + data[-keep:]
