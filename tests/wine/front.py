"""The shell scripts' way into the test machinery: one parser, each subcommand one call into the
module that owns it (router: where 32-bit code runs; emulated: the emulated machine; debianroot:
Debian roots; limits: a command within its limit; wineprefix: Wine prefixes; cache: the cache
folders). Run with --help, or SUBCOMMAND --help, for the manual."""
import argparse
import signal
import sys

import cache
import debianroot
import emulated
import limits
import router
import wineprefix


def command_of(options):
    if not options.command:
        raise SystemExit("a COMMAND is needed after --")
    return options.command


def probe(options):
    code, line = router.describe()
    print(line)
    return code


def natively(options):
    can, why = router.natively()
    if not can:
        print(why)
    return 0 if can else 1


def run32(options):
    return router.run(command_of(options), options.name, writable=options.writable, memory=options.memory,
                      time_limit=options.time_limit, each=options.each, times=options.times)


def within(options):
    return limits.run(command_of(options), limits.limit(options.seconds), name=options.name)


def vm(options):
    why = router.emulated_machine()
    if why:
        raise SystemExit("no emulated machine: " + why)
    router.say_emulated(options.name, "it was asked for")
    limit = options.time_limit if options.time_limit is not None else emulated.guest_limit(router.PROGRAM_LIMIT)
    code = emulated.run(command_of(options), limit, writable=options.writable, memory=options.memory,
                        up_limit=options.boot_limit, name=options.name)[0]
    if options.times:
        emulated.say_times()
    return code


def root(options):
    recipe = debianroot.CLASSIC if options.recipe == "classic" else debianroot.other(options.release)
    if options.action == "enter":
        binds = [tuple(b.split("=", 1)) for b in options.bind]
        return debianroot.enter(recipe, command_of(options), binds=binds)
    if options.action == "prepare":
        return debianroot.prepare(recipe)
    command = command_of(options) if options.command else ["scripts/test", "--quick"]
    return debianroot.run_fresh(recipe, command) if options.fresh else debianroot.run(recipe, command)


def main(argv):
    parser = argparse.ArgumentParser(prog="front.py", description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="subcommand", required=True, metavar="SUBCOMMAND")

    def add(name, function, text):
        p = sub.add_parser(name, help=text, description=text)
        p.set_defaults(function=function)
        return p

    add("probe", probe, 'how 32-bit code runs here: "native" (exit 0), "emulated: WHY" (exit 3: 32-bit runs go '
        'to the emulated machine) or "none: WHY" (exit 1); exit 2 when the probe itself fails')
    add("natively", natively, "exit 0 where this machine's own kernel runs 32-bit code, else say why and exit 1 "
        "(for figures, which an emulated machine's are not)")
    p = add("prepare", lambda o: router.prepare(o.need), "set-up's part for 32-bit runs, each thing made where "
            "missing or made from another recipe: the emulated machine, Wine's 32-bit DLLs, and for all the root "
            "with classic Wine and the kept Wine prefixes")
    p.add_argument("need", choices=("demo", "all"))
    for name, function, text in (
            ("run32", run32, "run COMMAND where 32-bit code runs: here, or in the emulated machine (said in one "
                             "line, for NAME); where none runs, report NAME (or each --each) as skipped, exit 77"),
            ("vm", vm, "run COMMAND in the emulated machine, on any machine (its kernel runs 32-bit code): the way "
                       "to try what a machine that runs 32-bit code does")):
        p = add(name, function, text)
        p.add_argument("--name", default="the command", help="what runs, as said")
        p.add_argument("--writable", action="append", default=[], metavar="DIR",
                       help="a folder the emulated machine may write (the checkout always)")
        p.add_argument("--memory", default=emulated.VM_MEMORY, help="the emulated machine's memory, as qemu's -m")
        p.add_argument("--times", action="store_true", help="then say where the emulated machine's time went")
        if name == "run32":
            p.add_argument("--each", action="append", default=[], metavar="NAME",
                           help="where none runs, the runs inside COMMAND to report as skipped, one line each")
            p.add_argument("--time-limit", type=float, default=router.PROGRAM_LIMIT, metavar="S",
                           help="the command's own limit on a real machine: where 32-bit code runs here, it is "
                                "stopped at it; in the emulated machine, the guest's follows from it (default "
                                "%(default)s)")
        else:
            p.add_argument("--time-limit", type=float, metavar="S",
                           help="the guest's limit in seconds, as it is (default: a test program's, scaled)")
            p.add_argument("--boot-limit", type=float, metavar="S",
                           help="the guest's limit to come up, until the command begins, as this machine's clock "
                                "counts (default %d s)" % emulated.UP_LIMIT)
    p = add("within", within, "run COMMAND here, stopped when SECONDS (on a real machine; scaled where everything "
            "runs slower) are past or this is stopped: TERM to its process group, a grace, then KILL; past the "
            "limit, said for NAME, exit 124")
    p.add_argument("seconds", type=float)
    p.add_argument("--name", default="the command", help="what runs, as said")
    p = add("root", root, "Debian roots: prepare one (classic, or the other release's), run a command on a copy "
            "of the work tree in the other release's (default: scripts/test --quick), or enter one")
    p.add_argument("action", choices=("prepare", "run", "enter"))
    p.add_argument("recipe", nargs="?", default="other", choices=("classic", "other"),
                   help="classic, or other (default): the other Debian release's")
    p.add_argument("--release", choices=sorted(debianroot.SUITES), help="the other root's release (default: the one "
                   "this machine is not)")
    p.add_argument("--fresh", action="store_true", help="run: in a new root, removed afterwards")
    p.add_argument("--bind", action="append", default=[], metavar="HERE=THERE", help="enter: a folder bound in")
    add("cache-folder", lambda o: print(cache.TOP) or 0, "the folder that holds every cache folder (GLIMLNCH_CACHE, "
        "else %s)" % cache.DEFAULT_TOP)
    p = add("prefix", lambda o: wineprefix.shell_prefix(o.name, o.wow64) or 0,
            "make a prefix as the test programs do and print shell assignments for it (scripts/wine-prefix.sh)")
    p.add_argument("name")
    p.add_argument("--wow64", action="store_true", help="with Wine's 32-bit side (where 32-bit code runs)")
    p = add("remove", lambda o: wineprefix.remove_prefix(o.top) or 0, "stop a prefix's wineserver and remove it")
    p.add_argument("top")
    # What follows "--" is a command, taken whole, whatever options it has of its own.
    args, command = argv[1:], []
    if "--" in args:
        args, command = args[:args.index("--")], args[args.index("--") + 1:]
    options = parser.parse_args(args)
    options.command = command
    # Stopped from outside, it ends as by an exception, so that what it started (the emulated
    # machine, a root's mounts) and the folders it made go as on any other way out.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda n, _: sys.exit(128 + n))
    try:
        return options.function(options)
    except router.ProbeBroken as e:
        # A probe that cannot be made is a broken set-up, not an answer: exit 2, apart from
        # the answers 0, 1 and 3.
        print(e.code, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv))
