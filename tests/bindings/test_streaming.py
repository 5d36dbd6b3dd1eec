"""Many reads through several clients: every read comes back exactly once, called, or
uncalled when disconnect ends the connections first."""

import threading
import time

import pytest

from conftest import make_read
from trellumpy import Trellum

CONFIG = "stand_in_fast"


def connect(address, num_threads):
    client = Trellum(address, CONFIG, num_threads=num_threads)
    assert client.set_params({"query_timeout": 5000, "max_reads_queued": 50}) == Trellum.success
    assert client.connect() == Trellum.success
    return client


def collect(groups, returned):
    for group in groups:
        assert len(group) == 1
        read = group[0]
        assert len(read["datasets"]["sequence"]) > 0, read["read_tag"]
        returned.append(read["read_tag"])


def pass_until_taken(client, batch, returned):
    while True:
        result = client.pass_reads(batch, 1000)
        if result == Trellum.read_accepted:
            return
        assert result == Trellum.queue_full
        collect(client.get_completed_reads(), returned)


def test_ten_thousand_reads_through_four_clients(calling_server):
    server = calling_server()
    client = connect(server.address, 4)
    returned = []
    total, batch_size = 10000, 50
    for first in range(0, total, batch_size):
        batch = [make_read(tag, samples=200 + tag % 300) for tag in range(first, first + batch_size)]
        pass_until_taken(client, batch, returned)
        collect(client.get_completed_reads(), returned)
    assert client.finish(300) == Trellum.success
    collect(client.get_completed_reads(), returned)
    assert sorted(returned) == list(range(total))


def test_disconnect_hands_held_reads_back_uncalled(stand_in):
    # The stand-in server takes reads and never calls them: every read is held
    # by a client, queued or sent, when disconnect ends the connections.
    client = connect(stand_in.address, 2)
    assert client.pass_reads([make_read(tag) for tag in range(20)], 1000) == Trellum.read_accepted
    assert client.disconnect() == Trellum.success
    # A later connect keeps them for the next get_completed_reads.
    assert client.connect() == Trellum.success
    groups = client.get_completed_reads()
    assert sorted(group[0]["read_tag"] for group in groups) == list(range(20))
    assert all(len(group) == 1 and list(group[0]["datasets"]) == ["raw_data"] for group in groups)
    assert client.disconnect() == Trellum.success
    assert client.get_completed_reads() == []


def test_four_python_threads_drive_one_object(calling_server):
    server = calling_server()
    client = connect(server.address, 4)
    returned = []
    lock = threading.Lock()
    failures = []
    per_thread = 1000

    def drive(index):
        try:
            mine = []
            for tag in range(index * per_thread, (index + 1) * per_thread):
                while True:
                    result = client.pass_read(make_read(tag, samples=200 + tag % 100), 1000)
                    if result == Trellum.read_accepted:
                        break
                    assert result == Trellum.queue_full
                if tag % 10 == 0:
                    collect(client.get_completed_reads(), mine)
            with lock:
                returned.extend(mine)
        except Exception as error:  # reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=drive, args=(index,)) for index in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert client.finish(300) == Trellum.success
    collect(client.get_completed_reads(), returned)
    assert sorted(returned) == list(range(4 * per_thread))


# A pass that waits for room in a queue that a server never drains (it refuses
# every read) ends as soon as another thread disconnects: on the main thread
# (which waits in slices and looks for signals) and on another, for pass_read
# and pass_reads, by position and by keyword. The waiting reads stay with the
# caller; the queued one comes back uncalled. The bound is far below the wait.
STOP_BOUND_S = 10.0
WAITING_PASSES = {
    "pass_read": lambda client: client.pass_read(make_read(2), 600000),
    "pass_reads by keyword": lambda client: client.pass_reads(reads=[make_read(2), make_read(3)],
                                                             wait_duration_ms=600000),
}


@pytest.mark.parametrize("on_main_thread", [True, False], ids=["main thread", "other thread"])
@pytest.mark.parametrize("waiting_pass", WAITING_PASSES.values(), ids=list(WAITING_PASSES))
def test_a_disconnect_ends_a_pass_that_waits_for_room(calling_server, waiting_pass, on_main_thread):
    server = calling_server("--refuse-reads")
    client = Trellum(server.address, CONFIG)
    assert client.set_params({"query_timeout": 1000, "max_reads_queued": 1}) == Trellum.success
    assert client.connect() == Trellum.success
    assert client.pass_read(make_read(1)) == Trellum.read_accepted
    outcome = {}

    def wait_and_pass():
        started = time.monotonic()
        outcome["result"] = waiting_pass(client)
        outcome["elapsed"] = time.monotonic() - started

    def disconnect_soon():
        time.sleep(0.3)
        outcome["disconnect"] = client.disconnect()

    other = threading.Thread(target=disconnect_soon if on_main_thread else wait_and_pass)
    other.start()
    if on_main_thread:
        wait_and_pass()
    else:
        disconnect_soon()
    other.join(STOP_BOUND_S * 2)
    assert not other.is_alive()
    assert outcome["disconnect"] == Trellum.success
    assert outcome["result"] == Trellum.not_accepting_reads
    assert outcome["elapsed"] < STOP_BOUND_S
    assert [group[0]["read_tag"] for group in client.get_completed_reads()] == [1]
