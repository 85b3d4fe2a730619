"""Commands and their answers on a whole server with real stage workers,
where clients feed and wait at once: dead commands dropped without holding
up the work behind them, the waiting flag of several waits, and one command
fed twice at once.
"""

import threading
import time

import pytest

from helpers_factory import BOB, CLIENT, alice, built, command, two_users  # noqa: F401
from helpers_server import wait_until
from veltra.bases import Instruction

pytestmark = pytest.mark.threads  # every test here starts threads and processes


def waiting(server, address):
    """A `waitfor` of the client at `address` in a thread of its own; the
    thread and the list that receives its answer."""
    answers = []

    def run():
        with server.connect(*address):
            answers.append(server.waitfor())

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, answers


# ------------------------------------------------------------------ dead work


def test_commands_that_a_new_login_dropped_hold_up_nobody(two_users):
    """bob feeds 1,000 commands while the stage workers are suspended, and
    logs in again: the new login drops them, and they wait in the queue,
    dead. alice's command, fed after them, waits only for them to be
    dropped, one after the other with no pause in between."""
    server = two_users
    fed = 1000
    server.suspend()
    with server.connect(*BOB):
        for n in range(fed):
            command(server, "bob", f"dropped {n}")
        server.login("bob")
    # All but a few wait in the queue: the first stage's worker, already
    # waiting for input when the suspend came, takes one, one waits in the
    # pipeline's input, and the feeder holds one on its way there.
    assert server.scheduler.count("inst") >= fed - 3
    server.resume()
    began = time.monotonic()
    command(server, "alice", "alice's")
    assert server.waitfor() == "alice's"
    waited = time.monotonic() - began
    # The feeder pauses 0.02 s after a turn that found nothing to do: a pause
    # after each dead command would hold her for 20 s at the least, where
    # dropping them takes a fraction of a second. 5 s lies far from both.
    assert waited < 5.0, f"alice waited {waited:.1f} s behind bob's dropped commands"
    assert server.scheduler.count("inst") == 0


# ------------------------------------------------------------------ the waiting flag


class SlowLowering:
    """The shared run state's map, where the first write that lowers the
    command flag ("pipeline" False) takes a second: the waiting thread
    preempted there. Everything else goes to the map as it is."""

    def __init__(self, real):
        self.real = real
        self.lowering = threading.Event()

    def __setitem__(self, key, value):
        if key == "pipeline" and value is False and not self.lowering.is_set():
            self.lowering.set()
            time.sleep(1.0)
        self.real[key] = value

    def __getitem__(self, key):
        return self.real[key]

    def __delitem__(self, key):
        del self.real[key]

    def __contains__(self, key):
        return key in self.real

    def __iter__(self):
        return iter(self.real)

    def __len__(self):
        return len(self.real)

    def __getattr__(self, name):
        return getattr(self.real, name)


def test_a_wait_that_begins_as_the_last_one_takes_its_answer_keeps_the_flag_raised(two_users):
    """alice's wait, the only one, takes its answer and lowers the command
    flag; bob's wait begins just then. The flag ends raised while bob's wait
    runs, and an answer for any wait (a command that no client fed through
    the server) reaches it."""
    server = two_users
    real = server.manager
    server.manager = slow = SlowLowering(real)
    try:
        first, first_answers = waiting(server, CLIENT)
        assert wait_until(lambda: real["pipeline"] is True)
        command(server, "alice", "alice's")
        assert slow.lowering.wait(30)
        second, second_answers = waiting(server, BOB)
        first.join(30)
        assert first_answers == ["alice's"]
        assert wait_until(lambda: real["pipeline"] is True, 10), "the flag is down while bob waits"
        server.scheduler.put(Instruction(-1, 0, {"answer": "anyone's"}, "step"), "inst")
        second.join(30)
        assert second_answers == ["anyone's"]
        assert real["pipeline"] is False
    finally:
        server.manager = real


# ------------------------------------------------------------------ tickets


def test_one_command_fed_twice_at_once_by_its_client_is_answered_twice(built):
    """Two threads of alice's client feed the same instruction at once: both
    come to its ticket together (the server's lock, held meanwhile, stands
    for them being preempted there). Each feed counts one answer, and both
    answers come."""
    command(built, "alice", "once")  # the record of task -1 is opened by this first command
    assert built.waitfor() == "once"
    same = Instruction(-1, 0, {"answer": "twice"}, "step", user="alice")

    def feed():
        with built.connect(*CLIENT):
            built.feed(same, wait=0)

    feeders = [threading.Thread(target=feed, daemon=True) for _ in range(2)]
    built.lock.acquire()
    try:
        for feeder in feeders:
            feeder.start()
        time.sleep(0.5)  # both feeds reach the ticket within a few milliseconds
    finally:
        built.lock.release()
    for feeder in feeders:
        feeder.join(30)
    first, first_answers = waiting(built, CLIENT)
    first.join(30)
    second, second_answers = waiting(built, CLIENT)
    second.join(30)
    assert first_answers + second_answers == ["twice", "twice"]
