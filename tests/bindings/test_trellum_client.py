"""The class Trellum: construction, parameters, connection, round robin, combined
results, repr, error messages and the static queries, against stand-in servers."""

import collections.abc
import json
import os
import pydoc
import shutil
import subprocess
import sys
import threading
import time
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from conftest import make_read
from trellumpy import Trellum

CONFIG = "stand_in_fast"
# A reply wait that no load on the machine exhausts (the servers here answer at
# once, so it costs nothing), and no reconnection, so that a failure a test
# provokes ends the connection at once.
QUICK = {"query_timeout": 5000, "reconnect_timeout": 0}


def connected(address, num_threads=1, config=CONFIG, **params):
    client = Trellum(address, config, num_threads=num_threads)
    assert client.set_params({**QUICK, **params}) == Trellum.success
    assert client.connect() == Trellum.success
    return client


@pytest.mark.parametrize("num_threads", [0, 101, -1])
def test_number_of_clients_out_of_range(num_threads):
    with pytest.raises(RuntimeError, match="^Invalid number of worker threads specified.$"):
        Trellum("ipc:///nowhere", CONFIG, num_threads)


def test_construction_arguments():
    with pytest.raises(TypeError):
        Trellum("ipc:///nowhere", CONFIG, 2.0)
    client = Trellum(b"ipc:///nowhere", bytearray(b"cfg"))
    assert client.get_address() == "ipc:///nowhere"
    assert repr(client) == "Trellum(status=disconnected)"
    assert repr(Trellum("ipc:///nowhere", CONFIG, num_threads=3)) == "\n".join(["Trellum(status=disconnected)"] * 3)
    assert len(repr(Trellum("ipc:///nowhere", CONFIG, num_threads=100)).split("\n")) == 100


def internal_states(client):
    """The clients' state reports, one JSON document each."""
    text = client.get_internal_state()
    decoder = json.JSONDecoder()
    states = []
    position = 0
    while text[position:].strip():
        while text[position].isspace():
            position += 1
        state, position = decoder.raw_decode(text, position)
        states.append(state)
    return states


U32 = "needs an integer from 0 to 4294967295"
U64 = "needs an integer from 0 to 18446744073709551615"
TEXT = "needs a text (a str, a list of str, UTF-8 bytes or None)"

# params, then the reason of each refusal (none: success).
SET_PARAMS = [
    ({}, []),
    ({"query_timeout": 4294967295}, []),
    ({"query_timeout": np.int32(7)}, []),
    ({"query_timeout": True}, [f"'query_timeout' {U32}, not bool"]),
    ({"query_timeout": np.bool_(True)}, [f"'query_timeout' {U32}, not numpy.bool_"]),
    ({"query_timeout": -1}, [f"'query_timeout' {U32}, not -1"]),
    ({"query_timeout": 4294967296}, [f"'query_timeout' {U32}, not 4294967296"]),
    ({"query_timeout": 2.5}, [f"'query_timeout' {U32}, not float"]),
    ({"query_timeout": 7.0}, [f"'query_timeout' {U32}, not float"]),
    ({"query_timeout": Decimal("7.9")}, [f"'query_timeout' {U32}, not decimal.Decimal"]),
    ({"query_timeout": Fraction(7)}, [f"'query_timeout' {U32}, not Fraction"]),
    ({"query_timeout": np.float64(7)}, [f"'query_timeout' {U32}, not numpy.float64"]),
    ({"query_timeout": "5"}, [f"'query_timeout' {U32}, not str"]),
    ({"query_timeout": None}, [f"'query_timeout' {U32}, not NoneType"]),
    ({"max_reads_queued": 2**64 - 1}, []),
    ({"max_reads_queued": 2**64}, [f"'max_reads_queued' needs an integer from 1 to 18446744073709551615, not {2**64}"]),
    ({"max_reads_queued": 0}, ["'max_reads_queued' needs at least 1 entry"]),
    ({"max_message_size": 0}, ["'max_message_size' needs at least 1 sample"]),
    ({"max_server_read_failures": -2}, [f"'max_server_read_failures' {U64}, not -2"]),
    ({"chunk_size": np.uint64(10)}, []),
    ({"move_enabled": True}, []),
    ({"move_enabled": np.bool_(False)}, []),
    ({"move_enabled": None}, ["'move_enabled' needs a bool, not NoneType"]),
    ({"move_enabled": 2}, ["'move_enabled' needs a bool, not int"]),
    ({"move_enabled": 0.5}, ["'move_enabled' needs a bool, not float"]),
    ({"move_enabled": "yes"}, ["'move_enabled' needs a bool, not str"]),
    ({"move_enabled": [True]}, ["'move_enabled' needs a bool, not list"]),
    ({"client_name": "name"}, []),
    ({"client_name": None}, []),
    ({"client_name": b"bytes"}, []),
    ({"client_name": bytearray(b"bytes")}, []),
    ({"client_name": b"\xff"}, [f"'client_name' {TEXT}, not bytes that are not UTF-8"]),
    ({"client_name": 42}, [f"'client_name' {TEXT}, not int"]),
    ({"align_ref": ("/x",)}, [f"'align_ref' {TEXT}, not tuple"]),
    ({"barcode_kits": ["A", "B"]}, []),
    ({"barcode_kits": ["A", 1]}, [f"'barcode_kits' {TEXT}, not a list holding something else"]),
    ({"priority": Trellum.high_priority}, []),
    ({"priority": 0}, ["'priority' needs a read_priority, not int"]),
    ({"no_such_key": 1}, ["'no_such_key' is not a known parameter"]),
    ({1: 1}, ["'1' is not a known parameter (a key is a str)"]),
    ({b"query_timeout": 5, "pass_read_timeout": 5}, []),
    ({"minimap_opt_string": "-k 15"}, []),
    # Text that is not UTF-8: a key is named as Python writes it.
    ({"query_timeout": 9, b"\xff": 5}, ["b'\\xff' is not a known parameter (a key is UTF-8 text)"]),
    ({"\udcff": 5}, ["'\\udcff' is not a known parameter (a key is UTF-8 text)"]),
    ({"client_name": "\udcff"}, [f"'client_name' {TEXT}, not a str that cannot be encoded as UTF-8"]),
    ({"align_ref": "/data/\udcffref.fa", "query_timeout": 9},
     [f"'align_ref' {TEXT}, not a str that cannot be encoded as UTF-8"]),
    ({"barcode_kits": ["A", "\udcff"]},
     [f"'barcode_kits' {TEXT}, not a list holding a str that cannot be encoded as UTF-8"]),
    # Every refusal is named.
    ({"query_timeout": True, "move_enabled": 1, "client_name": "ok"},
     [f"'query_timeout' {U32}, not bool", "'move_enabled' needs a bool, not int"]),
]


@pytest.mark.parametrize("params,refusals", SET_PARAMS)
def test_set_params_results_and_the_refusals_named(params, refusals):
    client = Trellum("ipc:///nowhere", CONFIG, num_threads=2)
    before = internal_states(client)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        answer = client.set_params(params)
    assert [(warning.category, str(warning.message)) for warning in caught] == [
        (RuntimeWarning, f"set_params refused, nothing was changed: parameter {why}") for why in refusals]
    assert answer == (Trellum.failed if refusals else Trellum.success)
    if refusals:
        assert internal_states(client) == before


def test_a_set_params_refusal_can_be_raised():
    client = Trellum("ipc:///nowhere", CONFIG)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="parameter 'query_timeout' needs an integer"):
            client.set_params({"query_timeout": 1.0})


def test_set_params_refuses_a_dict_it_cannot_take():
    client = Trellum("ipc:///nowhere", CONFIG)
    with pytest.raises(TypeError):
        client.set_params([("query_timeout", 5)])


def test_set_params_applies_converted_values_to_every_client():
    client = Trellum("ipc:///nowhere", CONFIG, num_threads=3)
    assert client.set_params({"query_timeout": 1, "barcode_kits": ["A", "B"], "max_reads_queued": 7,
                              "align_ref": b"/ref.mmi", "priority": Trellum.low_priority}) == Trellum.success
    states = internal_states(client)
    assert len(states) == 3
    for state in states:
        assert (state["m_timeout"], state["m_barcode_kits"], state["m_max_reads_queued"]) == (1, "A B", 7)
        assert (state["m_align_index_file"], state["priority"]) == ("/ref.mmi", 2)
    # A refused call changes nothing.
    with pytest.warns(RuntimeWarning, match="parameter 'bad' is not a known parameter"):
        assert client.set_params({"query_timeout": 9, "bad": 1}) == Trellum.failed
    assert [state["m_timeout"] for state in internal_states(client)] == [1, 1, 1]


def test_connect_and_first_client_queries(stand_in):
    client = connected(stand_in.address, num_threads=3)
    assert client.get_status() == Trellum.connected
    assert repr(client) == "\n".join(["Trellum(status=connected)"] * 3)
    assert client.get_error_message() == ""
    assert client.set_params({"bad": object()}) == Trellum.already_connected
    assert client.connect() == Trellum.already_connected
    config, result = client.get_basecalling_config()
    assert result == Trellum.success and config["model_version_id"] == "stand_in_fast_v1.0"
    header, result = client.get_alignment_sam_header()
    assert (header, result) == ("", Trellum.success)
    assert client.disconnect() == Trellum.success
    assert client.get_status() == Trellum.disconnected
    assert client.disconnect() == Trellum.no_connection


def test_queries_before_connecting():
    client = Trellum("ipc:///nowhere", CONFIG)
    assert client.get_basecalling_config() == ({}, Trellum.no_connection)
    assert client.get_alignment_sam_header() == ("", Trellum.no_connection)
    assert client.finish() == Trellum.no_connection
    assert client.disconnect() == Trellum.no_connection
    assert client.get_completed_reads() == []
    with pytest.raises(RuntimeError, match=r"^Negative timeout specified for finish\(\) method.$"):
        client.finish(-1)


def test_a_failed_connect_reports_the_error(stand_in):
    client = Trellum(stand_in.address, "no_such_config", num_threads=3)
    assert client.set_params(QUICK) == Trellum.success
    assert client.connect() == Trellum.basecall_config_unavailable
    assert client.get_status() == Trellum.error_state
    message = client.get_error_message()
    assert message.startswith("[") and "\n" not in message
    assert repr(client).split("\n") == [f"Trellum(status=error, {message})",
                                        "Trellum(status=disconnected)", "Trellum(status=disconnected)"]
    assert client.connect() == Trellum.failed
    # Client 0 had an error to end, though clients 1 and 2 had nothing.
    assert client.disconnect() == Trellum.success
    assert client.get_status() == Trellum.disconnected and client.get_error_message() == ""


def test_a_connect_that_fails_at_a_later_client_leaves_one_consistent_object(calling_server):
    # The third set-up the server sees, client 2's, is refused.
    server = calling_server("--fail-load-config", "3")
    client = Trellum(server.address, CONFIG, num_threads=4)
    assert client.set_params(QUICK) == Trellum.success
    assert client.connect() == Trellum.invalid_response
    lines = repr(client).split("\n")
    assert lines[:2] == ["Trellum(status=disconnected)"] * 2 and lines[3] == "Trellum(status=disconnected)"
    assert lines[2].startswith("Trellum(status=error, [")
    # The object as a whole answers as the failed connect left it: in its error state.
    assert client.get_status() == Trellum.error_state
    assert client.get_error_message() != ""
    assert client.finish() == Trellum.failed
    # Nothing changes while any client is not disconnected, neither parameters nor connections.
    assert client.set_params({"query_timeout": 6000}) == Trellum.already_connected
    assert [state["m_timeout"] for state in internal_states(client)] == [5000] * 4
    assert client.connect() == Trellum.failed
    assert repr(client).split("\n") == lines
    # disconnect brings every client back; then the object works again.
    assert client.disconnect() == Trellum.success
    assert client.get_status() == Trellum.disconnected
    assert client.set_params({"query_timeout": 6000}) == Trellum.success
    assert [state["m_timeout"] for state in internal_states(client)] == [6000] * 4
    assert client.connect() == Trellum.success
    assert repr(client) == "\n".join(["Trellum(status=connected)"] * 4)
    assert client.finish(60) == Trellum.success
    assert client.disconnect() == Trellum.no_connection


BAD_READS = [
    ({}, "the read dict is empty"),
    ({"read_tag": 1}, "required keys missing: raw_data read_id daq_offset daq_scaling sampling_rate start_time"),
    (make_read(1, read_tag=-1), "read_tag must be an int from 0 to 4294967295"),
    (make_read(1, raw_data=np.zeros(400, dtype=np.int32)), "raw_data must be a one-dimensional numpy array of int16"),
    (make_read(1, read_id=""), "read_id must be a str that is not empty"),
    (make_read(1, sampling_rate=4000), "sampling_rate must be a float"),
    (make_read(1, run_id=5), "run_id must be a str"),
]


@pytest.mark.parametrize("read,reason", BAD_READS)
def test_a_refused_read_says_why(read, reason):
    client = Trellum("ipc:///nowhere", CONFIG)
    with pytest.warns(RuntimeWarning) as caught:
        assert client.pass_read(read) == Trellum.bad_read
        assert client.pass_reads([make_read(2), read]) == Trellum.bad_read
    assert [str(warning.message) for warning in caught] == [f"Bad read: {reason}", f"Bad read at index 1: {reason}"]


def test_a_refused_read_warning_can_be_raised(recwarn):
    client = Trellum("ipc:///nowhere", CONFIG)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="^Bad read: read_id must be a str that is not empty$"):
            client.pass_read(make_read(1, read_id=""))


def tags_by_client(client):
    """Completed read tags in the order the clients give them back (client 0 first)."""
    groups = client.get_completed_reads()
    return [group[0]["read_tag"] for group in groups]


def test_reads_go_to_the_clients_in_turn(calling_server):
    server = calling_server()
    client = Trellum(server.address, CONFIG, num_threads=3)
    assert client.set_params(QUICK) == Trellum.success
    # Not accepted before connecting, but the turn still moves on: client 1 is next.
    assert client.pass_read(make_read(99)) == Trellum.not_accepting_reads
    assert client.connect() == Trellum.success
    for tag in range(1, 6):
        assert client.pass_read(make_read(tag)) == Trellum.read_accepted
        # Refused calls do not move the turn.
        assert client.pass_read({"read_tag": tag}) == Trellum.bad_read
        assert client.pass_read({"read_tag": tag}, -1) == Trellum.bad_read
        with pytest.raises(ValueError, match="^wait_duration_ms. Must be greater than or equal to zero.$"):
            client.pass_read(make_read(tag + 100), -1)
        assert client.pass_reads([make_read(tag + 200), {"read_id": "x"}]) == Trellum.bad_read
    assert client.finish(60) == Trellum.success
    tags = tags_by_client(client)
    # Clients 0, 1, 2 took tags 3 / 1, 4 / 2, 5.
    assert sorted(tags[:1]) == [3] and sorted(tags[1:3]) == [1, 4] and sorted(tags[3:]) == [2, 5]


def test_pass_reads_hands_the_whole_list_to_one_client(calling_server):
    server = calling_server()
    client = connected(server.address, num_threads=2)
    assert client.pass_reads([make_read(1), make_read(2)]) == Trellum.read_accepted
    assert client.pass_reads([]) in (Trellum.read_accepted, Trellum.not_accepting_reads)
    # Items that are not dicts are turned into dicts first.
    assert client.pass_reads([list(make_read(3).items())]) == Trellum.read_accepted
    with pytest.raises(TypeError):
        client.pass_reads([5])
    with pytest.raises(TypeError):
        client.pass_reads((make_read(4),))
    with pytest.raises(TypeError):
        client.pass_read(5)
    assert client.finish(60) == Trellum.success
    tags = tags_by_client(client)
    # Client 0 took 1 and 2, client 1 the empty list, client 0 then 3.
    assert sorted(tags) == [1, 2, 3] and sorted(tags[:3]) == [1, 2, 3]


def test_called_reads_come_back_as_dicts(calling_server):
    server = calling_server("--alignment", "--modified-bases")
    client = connected(server.address, align_ref="/stand-in/reference.mmi")
    reads = [make_read(tag, samples=2000) for tag in range(1, 4)]
    assert client.pass_reads(reads) == Trellum.read_accepted
    assert client.finish(60) == Trellum.success
    groups = client.get_completed_reads()
    assert sorted(group[0]["read_tag"] for group in groups) == [1, 2, 3]
    for group in groups:
        read = group[0]
        assert list(read) == ["read_tag", "sub_tag", "priority", "metadata", "datasets"]
        assert read["metadata"]["read_id"] == f"read-{read['read_tag']}"
        datasets = read["datasets"]
        assert isinstance(datasets["sequence"], str) and len(datasets["sequence"]) > 0
        assert len(datasets["qstring"]) == len(datasets["sequence"])
        records = read["metadata"]["alignment_sam_record"].split("\n")
        assert all(line.startswith(read["metadata"]["read_id"] + "\t") for line in records)
        if "align_results" in datasets:
            assert datasets["align_results"].dtype.itemsize == 320
            assert len(records) == len(datasets["align_results"])
    assert client.get_completed_reads() == []


def test_static_queries(stand_in):
    kits, result = Trellum.get_barcode_kits(stand_in.address, 2000)
    assert result == Trellum.success
    assert kits == [{"kit_name": "SI-BC12", "first_index": 1, "last_index": 12, "is_both_ends": False},
                    {"kit_name": "SI-BC96", "first_index": 1, "last_index": 96, "is_both_ends": True}]
    assert [list(kit) for kit in kits][0] == ["kit_name", "first_index", "last_index", "is_both_ends"]
    stats, result = Trellum.get_server_stats(stand_in.address, 2000)
    assert result == Trellum.success
    assert list(stats.items()) == [
        ("lifetime_reads_in", 1000), ("lifetime_reads_out", 990), ("period_reads_in", 100),
        ("period_reads_out", 99),
        ("client_statistics", [{"input_read_count": 60, "output_read_count": 59},
                               {"input_read_count": 40, "output_read_count": 40}])]
    information, result = Trellum.get_server_information(stand_in.address, 2000)
    assert result == Trellum.success
    assert information == '{"CUDA Devices":{"0":{"name":"Stand-in GPU B"},"1":{"name":"Stand-in GPU A"}}}'
    state, result = Trellum.get_server_internal_state(stand_in.address, 2000)
    assert result == Trellum.success and json.loads(state)["Clients"] == {}


def test_static_queries_without_a_server():
    address = "ipc:///tmp/trellumpy-no-server-here"
    assert Trellum.get_barcode_kits(address, 200) == (None, Trellum.timed_out)
    assert Trellum.get_server_stats(address, 200) == (None, Trellum.timed_out)
    assert Trellum.get_server_information(address, 200) == ("No information available", Trellum.timed_out)
    assert Trellum.get_server_internal_state(address, 200) == (None, Trellum.timed_out)


def test_static_queries_take_their_arguments_by_keyword():
    address = "ipc:///tmp/trellumpy-no-server-here"
    assert Trellum.get_server_stats(address=address, timeout=100) == (None, Trellum.timed_out)
    assert Trellum.get_barcode_kits(address, timeout=100) == (None, Trellum.timed_out)


@pytest.mark.parametrize("call", [
    lambda: Trellum.get_barcode_kits("ipc:///x", -1),
    lambda: Trellum.get_server_stats("ipc:///x", 4294967296),
    lambda: Trellum.get_server_information("ipc:///x", 1.0),
    lambda: Trellum.get_server_internal_state(address="ipc:///x", time_out=1),
    lambda: Trellum.get_barcode_kits("ipc:///x", arg1=1),
])
def test_static_query_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_versions():
    assert Trellum.get_protocol_version() == (23, 0, 0)
    major, minor, patch = Trellum.get_software_version()
    assert all(isinstance(number, int) for number in (major, minor, patch))


def test_docstrings():
    assert Trellum.pass_read.__doc__.split("\n", 1)[1] == Trellum.pass_reads.__doc__.split("\n", 1)[1]
    assert "num_threads" in Trellum.__init__.__doc__
    assert "query_timeout" in Trellum.set_params.__doc__
    assert "minimap_opt_string" not in Trellum.set_params.__doc__
    assert Trellum.__repr__.__doc__ is None or Trellum.__repr__.__doc__.startswith("__repr__")
    for query in (Trellum.get_barcode_kits, Trellum.get_server_stats, Trellum.get_server_information,
                  Trellum.get_server_internal_state):
        assert query.__doc__.startswith(f"{query.__name__}(address: str, timeout: int) -> tuple")
        assert "four times" in query.__doc__


def test_help_shows_python_types():
    import trellumpy
    text = pydoc.render_doc(trellumpy, renderer=pydoc.plaintext)
    assert "apps::" not in text and "std::" not in text
    assert "connect(self: trellumpy.Trellum) -> trellumpy.Trellum.result" in text
    assert "get_status(self: trellumpy.Trellum) -> trellumpy.Trellum.status" in text
    assert "pass_read(self: trellumpy.Trellum, read: dict, wait_duration_ms: int = 0) -> " \
           "trellumpy.Trellum.pass_read_result" in text


def test_waiting_calls_let_other_threads_run():
    # A query to an address where nobody answers waits for its time-out
    # without the interpreter lock: this thread keeps running meanwhile.
    started = threading.Event()
    done = threading.Event()
    progress = 0

    def query():
        started.set()
        Trellum.get_server_information("ipc:///tmp/trellumpy-nobody", 1000)
        done.set()

    worker = threading.Thread(target=query)
    worker.start()
    started.wait()
    while not done.is_set():
        progress += 1
        done.wait(0.001)
    worker.join()
    # Held, the lock would have let this loop run once at most.
    assert progress >= 3


class MutatingRead(collections.abc.Mapping):
    """A read whose conversion changes the list it is in."""

    def __init__(self, read, mutate):
        self.read = read
        self.mutate = mutate

    def __getitem__(self, key):
        self.mutate()
        return self.read[key]

    def __iter__(self):
        self.mutate()
        return iter(self.read)

    def __len__(self):
        return len(self.read)


MUTATIONS = {
    "emptied": lambda reads: reads.clear(),
    "grown": lambda reads: reads.extend([make_read(900)] * 1000),
    "replaced": lambda reads: reads.__setitem__(slice(None), [object()] * 3),
}


@pytest.mark.parametrize("mutation", MUTATIONS.values(), ids=list(MUTATIONS))
def test_pass_reads_takes_the_list_as_it_was_when_an_item_changes_it(calling_server, mutation):
    server = calling_server()
    client = connected(server.address)
    reads = []
    reads.extend(MutatingRead(make_read(tag), lambda: mutation(reads)) for tag in range(1, 4))
    assert client.pass_reads(reads) == Trellum.read_accepted
    assert client.finish(60) == Trellum.success
    assert sorted(tags_by_client(client)) == [1, 2, 3]


def test_finish_of_four_clients_has_one_deadline(calling_server):
    # The server never takes a read, so every client waits out the time-out.
    server = calling_server("--refuse-reads")
    client = connected(server.address, num_threads=4)
    for tag in range(4):
        assert client.pass_read(make_read(tag)) == Trellum.read_accepted
    started = time.monotonic()
    assert client.finish(2) == Trellum.not_ready
    elapsed = time.monotonic() - started
    # One client after the other would take 8 s and more.
    assert 1.5 < elapsed < 6, elapsed
    assert client.get_status() == Trellum.disconnected


def test_a_read_too_short_to_call_comes_back_as_the_docstring_says(calling_server):
    assert "datasets holding raw_data only" in Trellum.get_completed_reads.__doc__
    server = calling_server()
    client = connected(server.address)
    assert client.pass_read(make_read(1, samples=99)) == Trellum.read_accepted
    assert client.pass_read(make_read(2, samples=100)) == Trellum.read_accepted
    assert client.finish(60) == Trellum.success
    reads = {group[0]["read_tag"]: group[0] for group in client.get_completed_reads()}
    short, called = reads[1], reads[2]
    assert list(short["datasets"]) == ["raw_data"]
    assert np.array_equal(short["datasets"]["raw_data"], make_read(1, samples=99)["raw_data"])
    assert sorted(short["metadata"]) == ["daq_offset", "daq_scaling", "duration", "read_id", "sampling_rate",
                                         "start_time", "strand_id"]
    assert {"sequence", "qstring"} <= set(called["datasets"])


ADDRESS_REFUSAL = ("Malformed server address '{}': give \"host:port\" (an IPv6 address in brackets: \"[::1]:port\"), "
                   "a port alone (the server on this machine), or an endpoint \"tcp://host:port\", \"ipc://<path>\" "
                   "or \"inproc://<name>\" (ports 1 to 65535).")

# Names the resolver may answer (underscores as container networks and
# /etc/hosts give them, a fully qualified name's final dot) reach it; what no
# resolver takes is refused at once.
ADDRESS_FORMS = [
    ("basecall_server:5555", True), ("project_service_1:5555", True), ("tcp://basecall_server:5555", True),
    ("service._tcp.example:5555", True), ("basecall.example.:5555", True), ("tcp://basecall.example.:5555", True),
    ("b\u00fccher.example:5555", False), ("-:5555", False), (".:5555", False), ("a..b:5555", False),
    ("a..:5555", False), ("_service:5555", False), (" host:5555", False), ("host\t:5555", False),
    ("user@host:5555", False), ("host;other:5555", False), ("ho%st:5555", False),
]


@pytest.mark.parametrize("address, reaches_the_resolver", ADDRESS_FORMS, ids=[form for form, _ in ADDRESS_FORMS])
def test_an_address_is_refused_only_when_no_resolver_takes_it(address, reaches_the_resolver):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        information, result = Trellum.get_server_information(address, 100)
    # A name nobody answers for is waited for; a refused one fails at once.
    assert result == (Trellum.timed_out if reaches_the_resolver else Trellum.failed)
    if not reaches_the_resolver:
        client = Trellum(address, CONFIG)
        assert client.set_params(QUICK) == Trellum.success
        assert client.connect() == Trellum.failed
        assert client.get_error_message() == ADDRESS_REFUSAL.format(address)


CONNECT_BY_NAME = """
import sys
from trellumpy import Trellum
sys.path.insert(0, sys.argv[2])
from conftest import make_read
client = Trellum(sys.argv[1], "stand_in_fast")
assert client.set_params({"query_timeout": 5000, "reconnect_timeout": 0}) == Trellum.success
assert client.connect() == Trellum.success, client.get_error_message()
assert client.pass_reads([make_read(tag) for tag in (1, 2, 3)]) == Trellum.read_accepted
assert client.finish(60) == Trellum.success
print(sorted(read["read_tag"] for group in client.get_completed_reads() for read in group
             if "sequence" in read["datasets"]))
"""


def test_a_host_name_with_an_underscore_connects(tmp_path):
    """Through a private /etc/hosts that names the loopback as a container
    network would, in a mount namespace of the child's own."""
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("no unshare here")
    server = subprocess.Popen([os.environ["TRELLUMPY_TEST_SERVER"], "tcp://127.0.0.1:*"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    try:
        line = server.stdout.readline()
        assert "listening on 127.0.0.1:" in line, line
        port = line.strip().rsplit(":", 1)[1]
        hosts = tmp_path / "hosts"
        hosts.write_text("127.0.0.1 localhost basecall_server project_service_1\n")
        namespace = [unshare, "--mount"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
        probe = subprocess.run(namespace + ["mount", "--bind", str(hosts), "/etc/hosts"], capture_output=True)
        if probe.returncode != 0:
            pytest.skip(f"no mount namespace of our own here: {probe.stderr.decode().strip()}")
        for name in ("basecall_server", "project_service_1"):
            child = subprocess.run(
                namespace + ["sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', str(hosts), sys.executable,
                             "-c", CONNECT_BY_NAME, f"{name}:{port}", os.path.dirname(__file__)],
                capture_output=True, text=True, timeout=120)
            assert child.returncode == 0, child.stderr[-3000:]
            assert child.stdout.strip() == "[1, 2, 3]"
    finally:
        server.terminate()
        server.communicate(timeout=60)
