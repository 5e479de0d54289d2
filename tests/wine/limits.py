"""Time limits. Each step's limit is written for a real machine; where everything runs slower (the
emulated machine sets GLIMLNCH_TIME_SCALE for what runs in it), it holds multiplied by that
factor, so that a step that hangs is reported as that step, within its own limit."""
import os

SCALE_SETTING = "GLIMLNCH_TIME_SCALE"
SCALE = float(os.environ.get(SCALE_SETTING) or 1)


def limit(seconds):
    """A time limit written for a real machine, as it holds here."""
    return seconds * SCALE
