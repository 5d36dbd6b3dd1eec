"""Many reads through several clients: every read comes back exactly once, called, or
uncalled when disconnect ends the connections first."""

import threading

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
