"""Ctrl-C during the calls that run long (long_calls.py sets them up in a child process): SIGINT at several
points of each call raises KeyboardInterrupt at once instead of after the work (the calls ask for it every
10 ms, here bounded generously: the machine is shared, and tests run under sanitizers and emulation), and
an interrupted add leaves the index as it was, so that a retry never adds a row twice. A SIGINT handler
of the user's runs once the call has let go of the index (so it may use that index): its exception ends
the call, and a handler that returns lets the call start over and finish.

Saving, loading and re-ranking move gigabytes before they take long; their stops are tested in C++
(interrupt_test.cpp)."""

import os
import signal
import subprocess
import sys
import time

import pytest

LONG_CALLS = [
    ("RaBitQIndex.add", 0.1),
    ("RaBitQIndex.add", 0.6),
    ("RaBitQIndex.add on every CPU", 0.3),
    ("TernaryIndex.add_codes", 0.3),
    ("RaBitQIndex.search", 0.1),
    ("RaBitQIndex.search", 0.6),
    ("RaBitQIndex.search on every CPU", 0.3),
    ("TernaryIndex.search", 0.3),
    ("BinaryIndex.search", 0.3),
    ("TernaryQuantizer.fit", 0.3),
]


def interrupted(case, delay, directory):
    """Runs `case` in a child, sends SIGINT `delay` seconds after it started; returns the length it had
    when ready, the child's last line split, and the seconds from SIGINT to the line's time stamp."""
    child = subprocess.Popen([sys.executable, "-c", "import long_calls; long_calls.main()", case, str(directory)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        ready = child.stdout.readline().split()
        assert ready[0] == "ready", child.communicate(timeout=60)
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    lines = out.split("\n")[:-1]
    assert child.returncode == 0 and lines, err
    last = lines[-1].split()
    return int(ready[1]), lines, (float(last[1]) - sent if last[0] == "KeyboardInterrupt" else None)


@pytest.mark.parametrize("case, delay", LONG_CALLS)
def test_ctrl_c_stops_a_long_call_at_once(tmp_path, case, delay):
    before, lines, answered = interrupted(case, delay, tmp_path)
    assert lines[-1].split()[0] == "KeyboardInterrupt", f"the call was not interrupted: {lines}"
    assert int(lines[-1].split()[2]) == before  # an interrupted add added nothing
    assert answered < 2.0


def test_a_handlers_exception_ends_the_call_and_the_add_is_taken_back(tmp_path):
    before, lines, _ = interrupted("a handler that raises", 0.3, tmp_path)
    assert lines == [f"RuntimeError {before}"]


def test_a_handler_may_use_the_index_and_a_call_it_lets_go_on_starts_over(tmp_path):
    before, lines, _ = interrupted("a handler that searches the same index", 0.2, tmp_path)
    assert lines == [f"handled {before} 3", f"finished {before + 16_000}"]
