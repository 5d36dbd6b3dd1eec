"""Scripts that end, or are interrupted, while a call waits in the library
without the interpreter lock. Each case runs in a Python process of its own."""

import concurrent.futures
import os
import random
import subprocess
import sys
import tempfile
import textwrap

import pytest

# The uninterrupted waits below last minutes; an interrupted one must end long
# before. Generous, so that a loaded machine does not fail the test.
PROMPT_S = 20
# A child that hangs is killed after this long and fails its test.
CHILD_LIMIT_S = 120

PRELUDE = textwrap.dedent("""\
    import os, signal, sys, threading, time
    import numpy as np
    from trellumpy import Trellum

    ADDRESS = sys.argv[1]
    NOBODY = "ipc://" + sys.argv[2] + "/nobody"
    # Ctrl-C raises KeyboardInterrupt, also where the test runs with SIGINT
    # ignored (a shell's background job), which Python would keep.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def read(tag):
        return {"read_tag": tag, "raw_data": np.arange(400, dtype=np.int16), "read_id": f"r{tag}",
                "daq_offset": 0.0, "daq_scaling": 1.0, "sampling_rate": 4000.0, "start_time": 0}

    def connected(num_threads=2, **params):
        client = Trellum(ADDRESS, "stand_in_fast", num_threads=num_threads)
        assert client.set_params({"query_timeout": 5000, **params}) == Trellum.success
        assert client.connect() == Trellum.success
        return client
""")


def run_child(body, address, timeout=CHILD_LIMIT_S):
    folder = tempfile.mkdtemp(prefix="trellumpy-child-")
    script = PRELUDE + textwrap.dedent(body)
    try:
        return subprocess.run([sys.executable, "-c", script, address, folder], capture_output=True, text=True,
                              timeout=timeout)
    finally:
        os.rmdir(folder)


# A daemon thread sits in a call that released the lock when the main thread
# returns; the interpreter ends that thread when it takes the lock back, while
# a client connected at module level is torn down.
DAEMON_CALLS = {
    "static query": "while True: Trellum.get_server_information(NOBODY, 10)",
    "connect": "Trellum(NOBODY, 'stand_in_fast').connect()",
    "finish": "busy.pass_read(read(1)); busy.finish(0)",
    # One read fills each client's queue; the third waits for room.
    "pass_read waiting": "busy.pass_read(read(1)); busy.pass_read(read(2)); busy.pass_read(read(3), 600000)",
    "completed reads": "while True: busy.get_completed_reads()",
}


@pytest.mark.parametrize("call", DAEMON_CALLS.values(), ids=list(DAEMON_CALLS))
def test_script_exits_normally_with_a_daemon_thread_waiting(calling_server, call):
    server = calling_server("--refuse-reads")
    # Where the daemon thread is when the interpreter ends it depends on when
    # the main thread returns: a few moments, each tried twice.
    for delay in (0.05, 0.2, 0.3):
        body = f"""
            kept = connected(num_threads=4)
            busy = connected(max_reads_queued=1)

            def work():
                {call}

            threading.Thread(target=work, daemon=True).start()
            time.sleep({delay})
            print("main done", flush=True)
        """
        for _ in range(2):
            child = run_child(body, server.address)
            assert (child.returncode, child.stdout) == (0, "main done\n"), (delay, child.stderr)


# Each call would wait minutes; a timer thread sends SIGINT shortly after it
# started waiting. The script prints how the call ended and the status after.
INTERRUPTED_CALLS = {
    # Without a server connect tries again for the whole reconnect window.
    "connect": ("client = Trellum(NOBODY, 'stand_in_fast', num_threads=2); "
                "client.set_params({'query_timeout': 500, 'reconnect_timeout': 60})",
                "client.connect()", "disconnected"),
    "finish": ("client = connected(); client.pass_read(read(1))", "client.finish(0)", "disconnected"),
    "pass_read": ("client = connected(max_reads_queued=1, pass_read_timeout=600000); "
                  "client.pass_read(read(1)); client.pass_read(read(2))",
                  "client.pass_read(read(3))", "connected"),
    "pass_reads": ("client = connected(max_reads_queued=1); client.pass_reads([read(1)]); "
                   "client.pass_reads([read(2)])",
                   "client.pass_reads([read(3), read(4)], 600000)", "connected"),
    "get_barcode_kits": ("client = None", "Trellum.get_barcode_kits(NOBODY, 100000)", None),
    "get_server_stats": ("client = None", "Trellum.get_server_stats(NOBODY, 100000)", None),
    "get_server_information": ("client = None", "Trellum.get_server_information(NOBODY, 100000)", None),
    "get_server_internal_state": ("client = None", "Trellum.get_server_internal_state(NOBODY, 100000)", None),
}


@pytest.mark.parametrize("setup,call,status_after", INTERRUPTED_CALLS.values(), ids=list(INTERRUPTED_CALLS))
def test_ctrl_c_interrupts_a_waiting_call(calling_server, setup, call, status_after):
    # Refused reads stay queued: the queue stays full and finish never ends.
    server = calling_server("--refuse-reads")
    body = f"""
        {setup}
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        started = time.monotonic()
        try:
            answer = {call}
            print("returned", answer)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - started)
        if client is not None:
            print(client.get_status().name)
    """
    child = run_child(body, server.address)
    assert child.returncode == 0, child.stderr
    lines = child.stdout.split("\n")
    how, elapsed = lines[0].split(" ", 1)
    assert how == "interrupted", child.stdout
    assert float(elapsed) < PROMPT_S
    if status_after is not None:
        assert lines[1] == status_after


def test_work_goes_on_after_an_interrupted_query(calling_server):
    # The interrupted query is still waiting for its server when the client
    # streams a read, and when the script ends.
    server = calling_server()
    body = """
        client = connected()
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            Trellum.get_server_stats(NOBODY, 100000)
        except KeyboardInterrupt:
            print("interrupted")
        print(client.pass_read(read(7), 1000).name)
        print(client.finish(60).name)
        print([group[0]["read_tag"] for group in client.get_completed_reads()])
    """
    child = run_child(body, server.address)
    assert (child.returncode, child.stdout) == (0, "interrupted\nread_accepted\nsuccess\n[7]\n"), child.stderr


# A daemon thread streams batches of 3,000 reads through a client connected at
# module level and takes reads back while the main thread returns. The
# interpreter stops every client before it ends, so no library thread runs
# while the process destroys its statics.
STREAMING = """
    client = connected(num_threads=1, max_reads_queued=4)

    def stream():
        batch = 0
        while True:
            reads = [read(batch * 3000 + i) for i in range(3000)]
            while client.pass_reads(reads, 100) != Trellum.read_accepted:
                client.get_completed_reads()
            client.get_completed_reads()
            batch += 1

    threading.Thread(target=stream, daemon=True).start()
    time.sleep(float(sys.argv[3]))
    print("main done", flush=True)
"""


def run_streaming_child(address, delay):
    folder = tempfile.mkdtemp(prefix="trellumpy-child-")
    script = PRELUDE + textwrap.dedent(STREAMING)
    try:
        child = subprocess.run([sys.executable, "-c", script, address, folder, str(delay)], capture_output=True,
                               text=True, timeout=CHILD_LIMIT_S)
        return child.returncode, child.stdout, child.stderr[-2000:]
    finally:
        os.rmdir(folder)


def test_sixty_scripts_that_end_while_a_daemon_thread_streams(calling_server):
    server = calling_server()
    # Random moments of the stream, the same on every run of the test.
    moments = [random.Random(27 + i).uniform(0.0, 1.5) for i in range(60)]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(lambda delay: run_streaming_child(server.address, delay), moments))
    failed = [(delay, outcome) for delay, outcome in zip(moments, outcomes) if outcome[:2] != (0, "main done\n")]
    assert not failed, f"{len(failed)} of 60 exits failed, the first: {failed[0]}"


# Ctrl-C at several moments of a connect that waits (for a server that never
# loads the configuration, or for a server that is not there) and of a finish
# that waits (for reads the server never takes). The module adds no wait of
# its own: the call ends within a second plus the engine's stop (a reply wait
# cut short within 100 ms, then one DISCONNECT exchange of at most
# query_timeout, 300 ms here). Measured on a quiet machine: 5 to 110 ms; the
# bound leaves room for a loaded one.
PROMPT_STOP_S = 5.0
STOP_CASES = {
    "connect, silent configuration load": ("--silent-load-config",
                                           "client = Trellum(ADDRESS, 'stand_in_fast', num_threads=2); "
                                           "client.set_params({'query_timeout': 300, 'reconnect_timeout': 60})",
                                           "client.connect()"),
    "connect, no server": ("--refuse-reads",
                           "client = Trellum(NOBODY, 'stand_in_fast', num_threads=2); "
                           "client.set_params({'query_timeout': 300, 'reconnect_timeout': 60})",
                           "client.connect()"),
    # The server answers every request here: the prelude's long reply wait.
    "finish": ("--refuse-reads",
               "client = connected(num_threads=2); client.pass_read(read(1)); "
               "client.pass_read(read(2))",
               "client.finish(0)"),
}


@pytest.mark.parametrize("moment", [0.05, 0.3, 1.2])
@pytest.mark.parametrize("flag,setup,call", STOP_CASES.values(), ids=list(STOP_CASES))
def test_ctrl_c_stops_connect_and_finish_promptly(calling_server, flag, setup, call, moment):
    server = calling_server(flag)
    body = f"""
        {setup}
        def interrupt():
            global sent
            sent = time.monotonic()
            os.kill(os.getpid(), signal.SIGINT)
        sent = None
        threading.Timer({moment}, interrupt).start()
        try:
            answer = {call}
            print("returned", answer)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - sent)
        print(client.get_status().name)
    """
    child = run_child(body, server.address)
    assert child.returncode == 0, child.stderr
    lines = child.stdout.split("\n")
    how, elapsed = lines[0].split(" ", 1)
    assert how == "interrupted", child.stdout
    print(f"stopped {float(elapsed):.3f} s after the signal")
    assert float(elapsed) < PROMPT_STOP_S
    assert lines[1] == "disconnected"
