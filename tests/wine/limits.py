"""Time limits, and the one way a command is stopped.

Each step's limit is written for a real machine; where everything runs slower (the emulated
machine sets GLIMLNCH_TIME_SCALE for what runs in it), it holds multiplied by that factor, so
that a step that hangs is reported as that step, within its own limit.

A command that is stopped (at its limit, by Ctrl-C, or because what runs it is stopped from
outside) is stopped one way, by run() and stop(): it runs as the leader of a session of its
own; TERM goes to its whole process group, it has STOP_GRACE seconds to run its exit traps and
take down what it mounted and made, and then whatever is left of the group is killed. Killed
at once, a shell's exit trap (a Wine prefix's removal, a root's mounts) would never run."""
import os
import select
import signal
import subprocess
import time

SCALE_SETTING = "GLIMLNCH_TIME_SCALE"
SCALE = float(os.environ.get(SCALE_SETTING) or 1)
# How long a stopped command has to end by itself: mmdebstrap takes down its mounts in that time.
STOP_GRACE = 60
# The exit code of a command stopped at its limit, as coreutils' timeout has it.
EXIT_LIMIT = 124


def limit(seconds):
    """A time limit written for a real machine, as it holds here."""
    return seconds * SCALE


def _ended_within(process, seconds):
    """Whether process ended within seconds (None: whenever it does), asleep until then:
    Popen.wait with a time limit wakes every 50 ms to look, which under emulation, with a test
    program waiting on Wine most of its time, costs it more than its own work. The process is
    not reaped."""
    ended = os.pidfd_open(process.pid)
    try:
        waiting = select.poll()
        waiting.register(ended, select.POLLIN)
        return bool(waiting.poll(None if seconds is None else max(seconds, 0) * 1000))
    finally:
        os.close(ended)


def stop(process, grace=None, group=True):
    """Stops process (not yet reaped) as a stop from outside asks: TERM to its process group (it
    leads one: run()'s session), or with group False to it alone; grace seconds to end; then
    KILL to whatever is left (grace: STOP_GRACE by default). A second stop meanwhile (Ctrl-C
    pressed again) changes nothing: what the first one asked for is under way."""
    grace = STOP_GRACE if grace is None else grace
    try:
        handlers = {n: signal.signal(n, signal.SIG_IGN) for n in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    except ValueError:  # not the main thread, where no second stop arrives anyway
        handlers = {}
    send = (lambda number: os.killpg(process.pid, number)) if group else process.send_signal
    try:
        for number in (signal.SIGTERM, signal.SIGKILL):
            try:
                send(number)
            except ProcessLookupError:
                break
            if number == signal.SIGTERM:
                _ended_within(process, grace)
        process.wait()
    finally:
        for number, handler in handlers.items():
            signal.signal(number, handler)


def run(command, seconds=None, name=None, session=True, grace=None, **popen):
    """Runs command (a list) to its end and answers its exit code. With session (the default), in
    a session of its own, and stopped by stop() when seconds (None: no limit) are past, which is
    said for name, answering EXIT_LIMIT; or when this process is on its way out (Ctrl-C, or a
    stop from outside made an exception: the command front does so), before it goes on out.
    Without session (a shell on a terminal keeps it) it gets Ctrl-C with this process, which
    waits for it; only its own limit stops it, and then it alone. Its output goes where popen
    says, never into a pipe: nothing would read it while it runs."""
    if subprocess.PIPE in (popen.get("stdout"), popen.get("stderr")):
        raise ValueError("limits.run() reads no pipe")
    with subprocess.Popen(command, start_new_session=session, **popen) as process:
        try:
            if _ended_within(process, seconds):
                return process.wait()
        except BaseException:
            if session and process.returncode is None:
                stop(process, grace)
            raise
        print("%s: no end within %d s; stopped" % (name or " ".join(command), seconds), flush=True)
        stop(process, grace, group=session)
        return EXIT_LIMIT


def group_left(number, seconds=2):
    """The processes of process group number still running after up to seconds, by pid (none:
    []). A zombie runs nothing: a stopped group's child that its parent did not reap before it
    ended waits, reparented, for init, which under load can take a moment."""
    deadline = time.time() + seconds
    while True:
        running = []
        for pid in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):  # not a process, or gone meanwhile
                continue
            if fields[0] not in ("Z", "X") and int(fields[2]) == number:
                running.append(int(pid))
        if not running or time.time() > deadline:
            return running
        time.sleep(0.1)


def fetch(command, seconds, name, **popen):
    """A step that reaches the network (apt-get, npm), run by run() within its limit: ends this
    program, naming the step, when it fails or hangs."""
    code = run(command, limit(seconds), name=name, **popen)
    if code:
        raise SystemExit("%s failed (exit code %d)" % (name, code))


def run_within(args, seconds, **popen):
    """subprocess.run(args, timeout=seconds, **popen) for one program that holds nothing to take
    down (a Wine program: its prefix's server is stopped apart), asleep until it ends or the
    time is up. On a time out or any other way out, the program is killed first. Its output
    goes where popen says, never into a pipe."""
    if subprocess.PIPE in (popen.get("stdout"), popen.get("stderr")):
        raise ValueError("run_within() reads no pipe")
    with subprocess.Popen(args, **popen) as process:
        try:
            if not _ended_within(process, seconds):
                raise subprocess.TimeoutExpired(args, seconds)
            return subprocess.CompletedProcess(args, process.wait())
        except BaseException:
            process.kill()
            process.wait()
            raise
