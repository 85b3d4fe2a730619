"""Time texts, digests, error reports and memory figures."""

import datetime
import hashlib
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

from helpers_runtime import wait_until
from veltra.bases.utility import get_memory_by_name, get_memory_by_pid, hexdigest, timestamp, trace


@pytest.fixture
def utc(monkeypatch):
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


# ---------------------------------------------------------------- timestamp


def test_timestamp_now(utc):
    for text in (timestamp(), timestamp(0), timestamp(-0.0), timestamp(0.0)):
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}", text)
        moment = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S.%f").replace(tzinfo=datetime.UTC)
        assert abs(moment.timestamp() - time.time()) < 5


@pytest.mark.parametrize(
    "moment, text",
    [
        (1, "1970-01-01 00:00:01.000"),
        (1.25, "1970-01-01 00:00:01.250"),
        (1.0004, "1970-01-01 00:00:01.000"),
        (1781360056.25, "2026-06-13 14:14:16.250"),
        (True, "1970-01-01 00:00:01.000"),
        # a fraction that rounds to a whole second carries into the seconds
        (59.9996, "1970-01-01 00:01:00.000"),
        (1767225599.9999, "2026-01-01 00:00:00.000"),
        # before the epoch the fraction counts up from the earlier second
        (-0.25, "1969-12-31 23:59:59.750"),
    ],
)
def test_timestamp_of_moment(utc, moment, text):
    assert timestamp(moment) == text


def test_timestamp_follows_local_zone(monkeypatch):
    monkeypatch.setenv("TZ", "Asia/Kolkata")
    time.tzset()
    try:
        assert timestamp(0.5) == "1970-01-01 05:30:00.500"
    finally:
        monkeypatch.undo()
        time.tzset()


@pytest.mark.parametrize(
    "moment, error",
    [(float("nan"), ValueError), (float("inf"), OverflowError), (-float("inf"), OverflowError),
     (1e300, OverflowError), ("1", TypeError), (None, TypeError)],
)
def test_timestamp_refuses(moment, error):
    with pytest.raises(error):
        timestamp(moment)


def test_timestamp_outside_calendar():
    with pytest.raises((OverflowError, OSError, ValueError)):
        timestamp(1e17)


# ---------------------------------------------------------------- hexdigest


@pytest.mark.parametrize("text", ["", "abc", "päßwörd ✓", "x" * 1000, "a" * 55, "a" * 56, "a" * 64])
def test_hexdigest_matches_md5(text):
    digest = hexdigest(text)
    assert digest == hashlib.md5(text.encode()).hexdigest()
    assert len(digest) == 32 and digest == digest.lower()


def test_hexdigest_known_values():
    assert hexdigest("") == "d41d8cd98f00b204e9800998ecf8427e"
    assert hexdigest("The quick brown fox jumps over the lazy dog") == "9e107d9d372bb6826bd81d3542a419d6"


@pytest.mark.parametrize("target", [b"abc", type("Text", (str,), {})("abc"), None, 5])
def test_hexdigest_refuses_other_types(target):
    with pytest.raises(TypeError, match="^Argument 'target' has incorrect type"):
        hexdigest(target)


def test_hexdigest_refuses_unpaired_surrogate():
    with pytest.raises(UnicodeEncodeError):
        hexdigest("\ud800")


# -------------------------------------------------------------------- trace


def read_reports(folder):
    files = list(folder.iterdir())
    assert len(files) == 1
    return files[0], files[0].read_bytes().decode("utf-8")


def test_trace_writes_report_of_handled_failure(tmp_path):
    folder = tmp_path / "log" / "monitor"
    try:
        raise KeyError("missing")
    except KeyError:
        trace(folder, "first failure")
    try:
        raise ValueError("bad value")
    except ValueError:
        trace(str(folder), "second")
    path, content = read_reports(folder)
    assert path.name == time.strftime("%d") + ".bug"
    records = content.split("\r\n")
    assert records[0] == "" and len(records) == 3
    first = records[1]
    assert re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d first failureTraceback \(most recent call last\):\n", first)
    assert first.endswith("KeyError: 'missing'\n")
    assert records[2].endswith("ValueError: bad value\n") and " secondTraceback" in records[2]


def test_trace_default_text_and_no_failure(tmp_path):
    trace(tmp_path)
    _, content = read_reports(tmp_path)
    assert re.fullmatch(r"\r\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d NoneType: None\n", content)


def test_trace_refuses_and_fails(tmp_path):
    with pytest.raises(TypeError, match="'error'"):
        trace(tmp_path, b"x")
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises((FileExistsError, NotADirectoryError)):
        trace(blocker / "sub")
    with pytest.raises(FileExistsError):
        trace(blocker)


# ------------------------------------------------------------ memory figures


def resident(pid):
    with open(f"/proc/{pid}/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_memory_of_own_process():
    figure = get_memory_by_pid(os.getpid())
    assert isinstance(figure, float)
    assert figure == pytest.approx(resident(os.getpid()) / 1048576, rel=0.2)
    assert round(figure, 3) == figure


def test_memory_with_descendants():
    # a child that holds a grandchild; each keeps ~40 MiB resident
    code = ("import subprocess, sys, time; b = bytearray(40 << 20); "
            "p = subprocess.Popen([sys.executable, '-c', 'import time; b = bytearray(40 << 20); time.sleep(60)']);"
            "print(p.pid, flush=True); time.sleep(60)")
    # in a process group of its own, so that the grandchild ends with it
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        grandchild = int(child.stdout.readline())
        deadline = time.time() + 30
        while time.time() < deadline and min(resident(child.pid), resident(grandchild)) < 40 << 20:
            time.sleep(0.05)
        alone = get_memory_by_pid(child.pid)
        together = get_memory_by_pid(child.pid, children=True)
        assert together >= alone + 39
    finally:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()


def test_memory_counts_a_child_started_from_another_thread():
    """The kernel lists a process's children thread by thread: a child that a
    worker thread started counts as the main thread's would."""
    started, measured = [], threading.Event()
    code = "import sys, time; b = bytearray(40 << 20); print(flush=True); time.sleep(60)"

    def start():  # the thread lives on while the child is measured
        started.append(subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True))
        measured.wait(60)

    starter = threading.Thread(target=start, daemon=True)
    starter.start()
    assert wait_until(lambda: started, 30)
    [child] = started
    try:
        child.stdout.readline()
        assert wait_until(lambda: resident(child.pid) >= 40 << 20, 30)
        assert get_memory_by_pid(os.getpid(), children=True) >= get_memory_by_pid(os.getpid()) + 39
    finally:
        measured.set()
        child.kill()
        child.wait()
        starter.join(10)


@pytest.mark.parametrize("pid, error", [(True, TypeError), (1.0, TypeError), (None, TypeError),
                                        (2**22 + 12345, ProcessLookupError), (-1, ProcessLookupError),
                                        (2**80, ProcessLookupError)])
def test_memory_by_pid_refuses(pid, error):
    with pytest.raises(error):
        get_memory_by_pid(pid)


def test_memory_by_name(capsys):
    assert get_memory_by_name("no-such-process-name") == 0
    assert capsys.readouterr().out == "0.00 MB\n"
    with open(f"/proc/{os.getpid()}/comm") as comm:
        own = comm.read().strip()
    figure = get_memory_by_name(own)
    assert isinstance(figure, float) and figure > 0
    assert capsys.readouterr().out == f"{figure:.2f} MB\n"


def test_trace_refuses_a_path_with_a_null_character(tmp_path):
    with pytest.raises(ValueError, match="null"):
        trace(str(tmp_path / "a\x00" / "sub"))
    assert list(tmp_path.iterdir()) == []
