"""Time limits. Each step's limit is written for a real machine; where everything runs slower (the
emulated machine sets GLIMLNCH_TIME_SCALE for what runs in it), it holds multiplied by that
factor, so that a step that hangs is reported as that step, within its own limit."""
import os
import select
import subprocess

SCALE_SETTING = "GLIMLNCH_TIME_SCALE"
SCALE = float(os.environ.get(SCALE_SETTING) or 1)


def limit(seconds):
    """A time limit written for a real machine, as it holds here."""
    return seconds * SCALE


def run_within(args, seconds, **popen):
    """subprocess.run(args, timeout=seconds, **popen), asleep until the program ends or the time
    is up: Popen.wait with a time limit wakes every 50 ms to look, which under emulation, with
    a test program waiting on Wine most of its time, costs it more than its own work. On a time
    out or any other way out, the program is killed first. Its output goes where popen says,
    never into a pipe: nothing would read it while it runs."""
    if subprocess.PIPE in (popen.get("stdout"), popen.get("stderr")):
        raise ValueError("run_within() reads no pipe")
    with subprocess.Popen(args, **popen) as process:
        try:
            ended = os.pidfd_open(process.pid)
            try:
                waiting = select.poll()
                waiting.register(ended, select.POLLIN)
                done = waiting.poll(seconds * 1000)
            finally:
                os.close(ended)
            if not done:
                raise subprocess.TimeoutExpired(args, seconds)
            return subprocess.CompletedProcess(args, process.wait())
        except BaseException:
            process.kill()
            process.wait()
            raise
