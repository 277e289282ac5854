#!/usr/bin/env python3
"""The checkout's scripts as a user first tries them: --help and a wrong argument.

  ScriptsCliTest.py SOURCE_DIR

Each script that takes no arguments but --help (scripts/test,
scripts/check-layout, scripts/check-hardware-access), scripts/check-style
with its options and scripts/bootstrap with its "run", answers --help with
its usage on stdout and status 0, and runs nothing; an unknown argument gets one line on stderr and status 2,
wherever it stands on the command line, --help or not.
"""

import os
import sys

from cli_checks import Check, RunWithWatchdog, Verdict

# Only to fail fast when a script ignores its arguments and starts its real
# work (scripts/test would build and test everything): a refusal or a usage
# takes well under a second.
WATCHDOG_SECONDS = 120



def RunScript(source_dir, script, args):
    """`script` is under scripts/, or a path from the source tree's root."""
    path = os.path.join(source_dir, script if "/" in script else os.path.join("scripts", script))
    return RunWithWatchdog([path] + args, WATCHDOG_SECONDS)


# The command lines every script is given: (arguments, the unknown one
# among them, or None where the usage is the answer).
COMMAND_LINES = [
    (["--help"], None),
    (["-h"], None),
    (["--no-such-option"], "--no-such-option"),
    (["--help", "--no-such-option"], "--no-such-option"),
    (["--no-such-option", "--help"], "--no-such-option"),
]
# A script that takes no paths refuses a word too.
A_WORD = [(["all"], "all"), (["--help", "all"], "all")]

# (script, the first line of its usage, the line of an unknown argument with
# "{}" for it, its own command lines beside COMMAND_LINES)
SCRIPTS = [
    ("test", "Usage: scripts/test [--help]", "scripts/test: unknown argument {} (it takes none; try --help)", A_WORD),
    ("check-layout", "Usage: scripts/check-layout [--help]",
     "scripts/check-layout: unknown argument {} (it takes none; try --help)", A_WORD),
    ("check-hardware-access", "Usage: scripts/check-hardware-access [--help]",
     "scripts/check-hardware-access: unknown argument {} (it takes none; try --help)", A_WORD),
    # Its words are the paths to check.
    ("check-style", "Checks the tree against the project's style: the layout of .clang-format",
     "check-style: unknown option {} (try --help)", []),
    # It takes "run", and answers --help beside it.
    ("bootstrap", "Usage: scripts/bootstrap [run] [--help]",
     "scripts/bootstrap: unknown argument {} (it takes only run; try --help)", A_WORD + [(["--help", "run"], None)]),
    # Its words are targets and seconds: a word that is neither is refused.
    ("Fuzz/run-fuzzers", "Builds the libFuzzer targets with the `fuzz` preset (build-fuzz/) and runs",
     "Fuzz/run-fuzzers: unknown argument {} (try --help)", A_WORD + [(["--help", "image", "10"], None)]),
]


def Main():
    source_dir = sys.argv[1]
    for script, usage, unknown, own in SCRIPTS:
        for args, wrong in COMMAND_LINES + own:
            name = "%s %s" % (script if "/" in script else "scripts/" + script, " ".join(args))
            status, out, err = RunScript(source_dir, script, args)
            if wrong is None:
                Check(status == 0, "%s exits 0 (got %d: %r)" % (name, status, err[-300:]))
                Check(out.splitlines()[:1] == [usage], "%s prints its usage first: %r" % (name, out[:200]))
                Check(3 <= len(out.splitlines()) <= 25, "%s prints a few lines: %d" % (name, len(out.splitlines())))
                Check(err == "", "%s prints nothing on stderr: %r" % (name, err[-300:]))
            else:
                Check(status == 2, "%s exits 2 (got %d)" % (name, status))
                Check(err == unknown.format(wrong) + "\n", "%s: one line naming %s: %r" % (name, wrong, err[-300:]))
                Check(out == "", "%s runs nothing: %r" % (name, out[:200]))
    return Verdict()


if __name__ == "__main__":
    sys.exit(Main())
