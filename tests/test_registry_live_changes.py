"""Checkpoints beside threads that change the registry's lists and maps in
place (read with `query(path, qtype="object")`): each checkpoint answers a
commit id or a failure that names its reason, the files it writes are whole,
and the process lives. Each run is a child process of its own, so that a
crash fails the test instead of ending the session."""

import subprocess
import sys
import textwrap

import pytest

from helpers_threads import TESTS, UNDER_TSAN

pytestmark = pytest.mark.threads

#: The head of both programs: the threads that change a bound registry's
#: containers in place, and the check of what a checkpoint answered.
CHURN = textwrap.dedent(
    """
    import json, pathlib, re, sys, threading
    sys.path.insert(0, {tests!r})
    from veltra.bases.regbank import OrvelRegistry

    COMMIT_ID = re.compile(r"[0-9a-f]{{40}}")
    stop = threading.Event()

    def seed(update):
        update("etc.items", list(range(300)))
        update("etc.nested", [[1, 2, 3], [{{"deep": [4, 5]}}]])
        update("etc.box", {{"cell": {{"otype": "OrvelAttribute", "value": {{str(i): i for i in range(100)}}}}}})

    def churners(query):
        items = query("etc.items", qtype="object")
        inner = query("etc.nested", qtype="object")[0]
        mapping = query("etc.box.cell", qtype="object").data

        def lists():
            n = 0
            while not stop.is_set():
                items.clear()
                items.extend(range(n % 300))
                del items[-1:]
                items[1:5] = [str(n)] * (n % 9)
                inner[:] = list(range(n % 50))
                n += 1

        def maps():
            n = 0
            while not stop.is_set():
                mapping.clear()
                mapping.update((str(i), [i] * (i % 4)) for i in range(n % 120))
                n += 1

        return [threading.Thread(target=target) for target in (lists, lists, maps)]

    def answered(answer):
        assert COMMIT_ID.fullmatch(answer) or answer.startswith("Failed to save checkpoint: "), answer
        return bool(COMMIT_ID.fullmatch(answer))
    """
)

DIRECT = CHURN + textwrap.dedent(
    """
    home = pathlib.Path(sys.argv[1])
    registry = OrvelRegistry(cpdir=home / "cfg" / "plant.ckpt")
    registry.log = type("Quiet", (), {{name: staticmethod(lambda text: text) for name in
                                      ("debug", "info", "warning", "error", "critical")}})()
    seed(registry.update)
    threads = churners(registry.query)
    for thread in threads:
        thread.start()
    commits = 0
    try:
        for tid in range(1, {rounds} + 1):
            registry.update("var.round", tid)
            commits += answered(registry.checkpoint(tid=tid, ckpt=registry, wicom=True, taken=lambda: None))
            json.loads((home / "cfg" / "plant.json").read_text(encoding="utf-8"))
            registry.snapshot("dict")
            # the change check copies the timeline, which holds the written values themselves
            assert registry.checkpoint(check=True) is True
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    assert commits > 0
    print("commits", commits)
    """
)

SERVER = CHURN + textwrap.dedent(
    """
    from veltra.bases import OrvelTask
    from veltra.demo import Calibrate, DemoServer, Report, Scale
    from helpers_server import wait_until

    home = pathlib.Path(sys.argv[1])
    server = DemoServer(home)
    server.adduser("ann", "plant")
    server.login("ann")
    server.update("etc.pump", {{"gain": 0.5, "offset": 1.0}})
    seed(server.update)
    threads = churners(server.registry().query)
    for thread in threads:
        thread.start()
    tids = range(1, {rounds} + 1)
    try:
        for tid in tids:
            server.submit(OrvelTask(tid, {{"samples": [1.0, 2.0], "pause": 0.0}}, f"t{{tid}}"))
        server.build([Calibrate, Scale, Report], [(), (), ()])
        assert wait_until(lambda: all(server.track(tid)["status"] == "Finished" for tid in tids), 120)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    commits = sum(answered(server.track(tid)["committed"]) for tid in tids)
    assert commits > 0
    server.shutdown()
    print("commits", commits)
    """
)

#: Map answers walked by the host's json and pickle beside the churners: the
#: map form of the registry and of a root node must hold none of the
#: registry's own lists and maps.
READERS = CHURN + textwrap.dedent(
    """
    import pickle
    home = pathlib.Path(sys.argv[1])
    registry = OrvelRegistry(cpdir=home / "cfg" / "plant.ckpt")
    registry.log = type("Quiet", (), {{name: staticmethod(lambda text: text) for name in
                                      ("debug", "info", "warning", "error", "critical")}})()
    seed(registry.update)
    threads = churners(registry.query)
    for thread in threads:
        thread.start()
    try:
        for _ in range({rounds} * 10):
            for answer in (registry.snapshot("dict"), registry.query("etc")):
                json.loads(json.dumps(answer))
                pickle.loads(pickle.dumps(answer))
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    assert registry.query("etc.items") is registry.query("etc.items", qtype="object")  # a list answers as itself
    print("commits", 0)
    """
)


# ThreadSanitizer slows every step some tenfold: fewer rounds there.
@pytest.mark.parametrize("program, rounds", [(DIRECT, 40 if UNDER_TSAN else 300), (SERVER, 30 if UNDER_TSAN else 300),
                                             (READERS, 40 if UNDER_TSAN else 300)],
                         ids=["direct checkpoints", "a whole server's saves", "map answers encoded"])
def test_checkpoints_beside_lists_and_maps_changed_in_place(tmp_path, program, rounds):
    code = program.format(tests=TESTS, rounds=rounds)
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "commits" in done.stdout
