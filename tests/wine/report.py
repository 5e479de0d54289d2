"""A test program's report: one line a check or case, passed, failed or skipped, and the
closing tally."""
import os
import re
import sys
import time

# What a run that was skipped exits with when nothing else ran (as automake's test drivers read it).
EXIT_SKIPPED = 77
# How many of Wine's err: lines a failing case shows, the last ones.
WINE_ERRORS = 12


def err_lines(data):
    """The err: lines of Wine's debug output data (bytes), as text."""
    return [line.decode("utf-8", "replace") for line in data.splitlines() if b":err:" in line or line.startswith(b"err:")]


class Report:
    """A test program's tally: one line a check or case, "ok   NAME", "FAIL NAME" or "skip NAME",
    and the closing line "N passed, M failed, K skipped"."""

    def __init__(self, timed=False):
        self.passed = self.failed = self.skipped = 0
        # With timed, each case's line ends with the seconds since the line before (or since
        # the report was made): where an emulated run's time goes.
        self.timed = timed
        self.mark = time.time()
        # A Wine prefix's log, followed from case to case (follow()).
        self.wine_log, self.wine_log_at = None, 0

    def follow(self, path):
        """From now on, a failing case shows the err: lines that Wine wrote into the log at path
        during it (the last WINE_ERRORS of them): what went wrong inside Wine, beside what the
        case saw."""
        self.wine_log = path
        self.wine_log_at = os.path.getsize(path) if os.path.exists(path) else 0

    def wine_errors(self):
        """Wine's err: lines written to the followed log since the last case."""
        if self.wine_log is None:
            return []
        try:
            with open(self.wine_log, "rb") as f:
                f.seek(self.wine_log_at)
                new = f.read()
        except OSError:
            return []
        self.wine_log_at += len(new)
        return err_lines(new)

    def expect(self, count):
        """Says how many cases are to come, for whoever follows the output as it is written (the
        progress shown while the emulated machine runs suites)."""
        print("cases to run: %d" % count)
        sys.stdout.flush()

    def check(self, name, ok, detail=""):
        """One check on a line of its own, with what it saw."""
        return self.case(name + (": " + detail if detail else ""), [], ok)

    def case(self, name, problems, ok=None):
        """One case: passed when it found no problems, which are listed under it otherwise."""
        ok = not problems if ok is None else ok
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        took = time.time() - self.mark
        self.mark += took
        print("%s %s%s" % ("ok  " if ok else "FAIL", name, " (%.1f s)" % took if self.timed else ""))
        for problem in problems:
            print("        " + problem)
        errors = self.wine_errors()
        if not ok and errors:
            print("        Wine's own errors meanwhile (%s%s):" % (
                "the last %d of %d, " % (WINE_ERRORS, len(errors)) if len(errors) > WINE_ERRORS else "", self.wine_log))
            for line in errors[-WINE_ERRORS:]:
                print("          " + line)
        sys.stdout.flush()
        return ok

    def add(self, other):
        """Counts another report's cases in this one's total."""
        self.passed += other.passed
        self.failed += other.failed
        self.skipped += other.skipped

    def line(self):
        return "%d passed, %d failed, %d skipped" % (self.passed, self.failed, self.skipped)

    def add_output(self, code, output):
        """Counts the cases of a test program whose output ended in line(), such as one run in the
        emulated machine; one failure when it exited with another code than its line says."""
        found = re.findall(rb"^(\d+) passed, (\d+) failed, (\d+) skipped$", output, re.M)
        passed, failed, skipped = (int(n) for n in found[-1]) if found else (0, 0, 0)
        self.passed, self.failed, self.skipped = self.passed + passed, self.failed + failed, self.skipped + skipped
        if code != (1 if failed else EXIT_SKIPPED if skipped and not passed else 0):
            self.case("the run ended with exit code %d after %d passed, %d failed, %d skipped" % (
                code, passed, failed, skipped), ["see its output above"])

    def summary(self):
        """Prints the closing line; answers the exit code: 1 when anything failed, EXIT_SKIPPED
        when everything was skipped, else 0."""
        print(self.line())
        if self.failed:
            return 1
        return EXIT_SKIPPED if self.skipped and not self.passed else 0
