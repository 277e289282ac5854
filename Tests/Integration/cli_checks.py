"""What the Python command-line tests share: a check that is counted, and a
command run under a watchdog that only makes a regression (a command that
waits for ever, or starts its real work) fail fast."""

import os
import signal
import subprocess

failures = []


def Check(condition, what):
    print(("ok:   " if condition else "FAIL: ") + what)
    if not condition:
        failures.append(what)


def Verdict():
    """The test's exit status: 1 when any check failed, said in one line."""
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


def RunWithWatchdog(argv, seconds):
    """(status, stdout, stderr) of `argv`; after `seconds` it and whatever it
    started (a build, ctest, QEMU) are stopped together."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               text=True, start_new_session=True)
    try:
        out, err = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        err += "(stopped by the watchdog after %d s)" % seconds
    return process.returncode, out, err
