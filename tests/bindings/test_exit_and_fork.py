"""Scripts that end while the library works for them, that fork with connected
clients, or that use a client from an atexit callback; and how long stopping
many clients of an unresponsive server takes. Each case runs in Python
processes of its own, the repeated ones side by side."""

import concurrent.futures
import os
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from test_exit_and_interrupt import CHILD_LIMIT_S, PRELUDE

# Children of one test run side by side.
PARALLEL = 8


def run_script(script, *args, timeout=CHILD_LIMIT_S):
    """Runs a whole script with the server address and a folder of its own as
    its first two arguments; answers (return code, stdout, end of stderr), or
    "hung" for a script that has not ended after `timeout` seconds."""
    folder = tempfile.mkdtemp(prefix="trellumpy-child-")
    try:
        child = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args[:1], folder, *args[1:]],
                               capture_output=True, text=True, timeout=timeout)
        return child.returncode, child.stdout, child.stderr[-3000:]
    except subprocess.TimeoutExpired:
        return "hung", "", ""
    finally:
        os.rmdir(folder)


def failed_runs(script, args, moments, expected, timeout=CHILD_LIMIT_S):
    """Runs the script once per moment, side by side, with `args` and the
    moment as its arguments; answers (moment, outcome) of each run that did not
    end with return code 0 and `expected` as its output."""
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        outcomes = list(pool.map(lambda moment: run_script(script, *args, str(moment), timeout=timeout), moments))
    return [(moment, outcome) for moment, outcome in zip(moments, outcomes) if outcome[:2] != (0, expected)]


# Daemon threads sit in every call that releases the interpreter lock when the
# main thread returns: waiting for room, for a finish, for a server that is not
# there, or calling again and again. The arguments go by keyword (which
# pybind11 holds in a dict of its own while the call runs) or by position.
DAEMON_WORK = {
    "keyword": """
        one.pass_read(read(1))
        calls = [
            lambda: one.pass_read(read=read(2), wait_duration_ms=600000),
            lambda: two.pass_reads(reads=[read(4), read(5)], wait_duration_ms=600000),
            lambda: three.finish(timeout=0),
            lambda: Trellum(NOBODY, "stand_in_fast").connect(),
            loop(lambda: three.get_completed_reads()),
            loop(lambda: (four.connect(), four.disconnect())),
            loop(lambda: four.get_basecalling_config()),
            loop(lambda: Trellum.get_server_information(address=NOBODY, timeout=10)),
            loop(lambda: Trellum.get_server_stats(address=NOBODY, timeout=10)),
            loop(lambda: Trellum.get_barcode_kits(address=NOBODY, timeout=10)),
            loop(lambda: Trellum.get_server_internal_state(address=NOBODY, timeout=10)),
        ]
    """,
    "positional": """
        one.pass_read(read(1))
        calls = [
            lambda: one.pass_read(read(2), 600000),
            lambda: two.pass_reads([read(4), read(5)], 600000),
            lambda: three.finish(0),
            lambda: Trellum(NOBODY, "stand_in_fast").connect(),
            loop(lambda: three.get_completed_reads()),
            loop(lambda: (four.connect(), four.disconnect())),
            loop(lambda: four.get_alignment_sam_header()),
            loop(lambda: Trellum.get_server_information(NOBODY, 10)),
            loop(lambda: Trellum.get_server_stats(NOBODY, 10)),
            loop(lambda: Trellum.get_barcode_kits(NOBODY, 10)),
            loop(lambda: Trellum.get_server_internal_state(NOBODY, 10)),
        ]
    """,
}
DAEMON_SCRIPT = """
    one = connected(num_threads=1, max_reads_queued=1)
    two = connected(num_threads=1, max_reads_queued=1)
    two.pass_reads([read(3)])
    three = connected(num_threads=2)
    three.pass_read(read(6))
    four = Trellum(ADDRESS, "stand_in_fast")

    def loop(call):
        def forever():
            while True:
                call()
        return forever
{work}
    for call in calls:
        threading.Thread(target=call, daemon=True).start()
    time.sleep(float(sys.argv[3]))
    print("main done", flush=True)
"""
RUNS = 20


@pytest.mark.parametrize("style", DAEMON_WORK.keys())
def test_script_exits_normally_while_daemon_threads_wait_in_calls(calling_server, style):
    # Refused reads stay queued: the queues stay full and finish never ends.
    server = calling_server("--refuse-reads")
    script = PRELUDE + textwrap.dedent(DAEMON_SCRIPT.format(work=textwrap.indent(textwrap.dedent(DAEMON_WORK[style]),
                                                                                  "    ")))
    moments = [random.Random(30 + i).uniform(0.05, 0.6) for i in range(RUNS)]
    failed = failed_runs(script, [server.address], moments, "main done\n")
    assert not failed, f"{len(failed)} of {RUNS} exits failed, the first: {failed[0]}"


# A process with connected clients (one of them used by a daemon thread) forks
# children while it streams. Each child ends at once, whatever it did with
# what it inherited; the parent's clients go on as if nothing had happened.
FORKS = 24
FORK_SCRIPT = """
    client = connected(num_threads=2)
    other = connected(num_threads=1)
    # Calls in the library at the moment of a fork.
    threading.Thread(target=lambda: [other.get_completed_reads() for _ in iter(int, 1)], daemon=True).start()

    CHILD_WORK = [
        "pass",
        "client.pass_read(read(99999))",
        "client.finish(1)",
        "client.get_completed_reads()",
        "client.disconnect()",
        "client.connect()",
        "client.get_status()",
        "del client",
    ]

    def child(index):
        what = CHILD_WORK[index % len(CHILD_WORK)]
        try:
            exec(what, globals())
        except RuntimeError as error:
            assert "parent process" in str(error), error
        else:
            assert what in ("pass", "del client"), what + " worked on an inherited client"
        if index % 3 == 0:
            # A client of its own works as in any process.
            fresh = connected(num_threads=1)
            assert fresh.pass_read(read(100000 + index), 1000) == Trellum.read_accepted
            assert fresh.finish(30) == Trellum.success
            assert [group[0]["read_tag"] for group in fresh.get_completed_reads()] == [100000 + index]
        sys.exit(0)

    returned = []
    passed = []
    children = []
    for index in range(int(sys.argv[3])):
        reads = [read(index * 10 + i) for i in range(10)]
        assert client.pass_reads(reads, 10000) == Trellum.read_accepted
        passed += [r["read_tag"] for r in reads]
        pid = os.fork()
        if pid == 0:
            try:
                child(index)
            except SystemExit:
                raise
            except BaseException as error:
                print("child", index, "failed:", repr(error), flush=True)
                os._exit(3)
        children.append((index, pid))
        returned += [group[0] for group in client.get_completed_reads()]

    deadline = time.monotonic() + 60
    for index, pid in children:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                status = "hung"
                break
            time.sleep(0.01)
        if status != 0:
            print("child", index, "ended with", status, flush=True)

    print(client.finish(60).name, client.get_status().name, repr(client.get_error_message()))
    returned += [group[0] for group in client.get_completed_reads()]
    tags = sorted(r["read_tag"] for r in returned)
    print(tags == sorted(passed), all(len(r["datasets"].get("sequence", "")) > 0 for r in returned))
"""


def test_forked_children_end_at_once_and_leave_the_parents_clients_alone(calling_server):
    server = calling_server()
    code, out, err = run_script(PRELUDE + textwrap.dedent(FORK_SCRIPT), server.address, str(FORKS))
    assert (code, out) == (0, "success disconnected ''\nTrue True\n"), out + err


# An atexit callback collects the reads of a client connected at module level.
# Registered before the module is imported, it runs after the module's own
# exit hook has stopped the clients.
ATEXIT_SCRIPT = """
    import atexit, sys

    def collect():
        answer = client.finish(30)
        tags = sorted(group[0]["read_tag"] for group in client.get_completed_reads())
        print(answer.name in ("success", "not_ready", "no_connection"), tags == list(range(200)), flush=True)

    if sys.argv[3] == "before":
        atexit.register(collect)
{prelude}
    if sys.argv[3] == "after":
        atexit.register(collect)
    client = connected(num_threads=2)
    assert client.pass_reads([read(tag) for tag in range(200)], 10000) == Trellum.read_accepted
    time.sleep(float(sys.argv[4]))
"""


@pytest.mark.parametrize("registered", ["before", "after"])
def test_an_atexit_callback_gets_every_read_back(calling_server, registered):
    server = calling_server()
    script = ATEXIT_SCRIPT.format(prelude=textwrap.indent(PRELUDE, "    "))
    moments = [random.Random(40 + i).uniform(0.0, 0.3) for i in range(RUNS)]
    failed = failed_runs(script, [server.address, registered], moments, "True True\n")
    assert not failed, f"{len(failed)} of {RUNS} runs lost reads, the first: {failed[0]}"


# Eight clients of a server that stopped answering: a stop waits out its
# DISCONNECT (query_timeout, 1 s). Side by side they take about 1 s; one after
# another about 5 s (the later ones less, as their connections time out
# meanwhile). The bound leaves room for a loaded machine.
STOP_CLIENTS = 8
STOP_BOUND_S = 3.0
STOPS = {
    "disconnect": "client.disconnect()",
    "destructor": "del client",
    "exit": "",
}
STOP_SCRIPT = """
    client = connected(num_threads={clients}, query_timeout=1000)
    server = int(sys.argv[3])
    os.kill(server, signal.SIGSTOP)
    # The signal is sent, not yet taken: wait until every thread has stopped.
    def state(task):
        with open(f"/proc/{{server}}/task/{{task}}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    while any(state(task) != "T" for task in os.listdir(f"/proc/{{server}}/task")):
        time.sleep(0.001)
    started = time.monotonic()
    {stop}
    print(time.monotonic() - started, started, flush=True)
"""


@pytest.mark.parametrize("stop", STOPS.values(), ids=list(STOPS))
def test_clients_of_an_unresponsive_server_stop_side_by_side(calling_server, stop):
    server = calling_server()
    script = PRELUDE + textwrap.dedent(STOP_SCRIPT.format(clients=STOP_CLIENTS, stop=stop))
    try:
        code, out, err = run_script(script, server.address, str(server.process.pid))
        ended = time.monotonic()
    finally:
        server.process.send_signal(signal.SIGCONT)
    assert code == 0, err
    elapsed, started = (float(field) for field in out.split())
    if not stop:
        # The stops run as the script ends.
        elapsed = ended - started
    print(f"{STOP_CLIENTS} clients stopped in {elapsed:.2f} s")
    assert elapsed < STOP_BOUND_S


# A graceful shutdown: an atexit callback stops a worker thread that takes
# reads back, waits for it (by joining it or by taking the lock it holds
# around its calls), then finishes the client and collects what is left.
# Registered before the module is imported (a lazy import), the callback runs
# after the module's own exit hook; registered after, before it. Either way
# the worker comes back from the library to Python, and no read is lost.
SHUTDOWN_SCRIPT = """
    import atexit, sys, threading
    READS = 200
    stop = threading.Event()
    calls = threading.Lock()
    collected = []

    def shutdown():
        stop.set()
        if sys.argv[4] == "join":
            worker.join()
        else:
            calls.acquire()
        client.finish(30)
        collected.extend(group[0]["read_tag"] for group in client.get_completed_reads())
        print(sorted(collected) == list(range(READS)), flush=True)

    if sys.argv[3] == "before":
        atexit.register(shutdown)
{prelude}
    if sys.argv[3] == "after":
        atexit.register(shutdown)
    client = connected(num_threads=2)

    def drain():
        while not stop.is_set():
            with calls:
                collected.extend(group[0]["read_tag"] for group in client.get_completed_reads())

    worker = threading.Thread(target=drain, daemon=True)
    worker.start()
    for first in range(0, READS, 20):
        assert client.pass_reads([read(tag) for tag in range(first, first + 20)], 10000) == Trellum.read_accepted
    time.sleep(float(sys.argv[5]))
"""
SHUTDOWN_LIMIT_S = 60


@pytest.mark.parametrize("wait", ["join", "lock"])
@pytest.mark.parametrize("registered", ["before", "after"])
def test_a_shutdown_callback_waits_for_its_worker_and_gets_every_read(calling_server, registered, wait):
    server = calling_server()
    script = SHUTDOWN_SCRIPT.format(prelude=textwrap.indent(PRELUDE, "    "))
    moments = [random.Random(50 + i).uniform(0.0, 0.3) for i in range(RUNS)]
    failed = failed_runs(script, [server.address, registered, wait], moments, "True\n", timeout=SHUTDOWN_LIMIT_S)
    assert not failed, f"{len(failed)} of {RUNS} shutdowns failed, the first: {failed[0]}"


# A monitor thread polls a server that does not answer. Once the module's exit
# hook has run, a query it starts still waits without the interpreter lock:
# an atexit callback that sleeps a second takes a second, not the query's
# whole wait (up to four times its 2 s time-out).
MONITOR_SCRIPT = """
    import atexit, sys, threading, time
    go = threading.Event()

    def last_words():
        started = time.monotonic()
        go.set()
        time.sleep(1)
        print(round(time.monotonic() - started, 1), flush=True)

    atexit.register(last_words)
{prelude}
    client = connected(num_threads=1)

    def monitor():
        go.wait()
        time.sleep(0.05)
        while True:
            Trellum.get_server_stats(NOBODY, 2000)

    threading.Thread(target=monitor, daemon=True).start()
"""
MONITOR_BOUND_S = 4.0


def test_a_query_started_after_the_exit_hook_lets_other_threads_run(calling_server):
    server = calling_server()
    script = MONITOR_SCRIPT.format(prelude=textwrap.indent(PRELUDE, "    "))
    started = time.monotonic()
    code, out, err = run_script(script, server.address)
    ended = time.monotonic() - started
    assert code == 0, err
    print(f"the callback took {out.strip()} s, the script {ended:.1f} s")
    assert float(out) < MONITOR_BOUND_S


# Daemon threads call again and again, by keyword, while the interpreter
# ends: an object's __del__, run as the interpreter clears the module, sleeps
# and lets them take the interpreter lock back then. The interpreter would
# end each one by unwinding its stack through the call; instead it stays where
# it takes the lock back until the process ends.
FINALIZING_SCRIPT = """
    client = connected(num_threads=2)
    client.pass_reads([read(tag) for tag in range(50)])

    class SlowToGo:
        def __del__(self):
            time.sleep(0.5)

    slow_to_go = SlowToGo()
    tags = iter(range(1000, 10**9))
    calls = [
        lambda: client.get_completed_reads(),
        lambda: Trellum.get_server_stats(address=NOBODY, timeout=5),
        lambda: client.pass_read(read=read(next(tags)), wait_duration_ms=5),
    ]
    for call in calls:
        threading.Thread(target=lambda call=call: [call() for _ in iter(int, 1)], daemon=True).start()
    time.sleep(float(sys.argv[3]))
    print("main done", flush=True)
"""


def test_threads_that_come_back_while_the_interpreter_ends_stay_there(calling_server):
    server = calling_server()
    script = PRELUDE + textwrap.dedent(FINALIZING_SCRIPT)
    moments = [random.Random(60 + i).uniform(0.05, 0.3) for i in range(RUNS)]
    failed = failed_runs(script, [server.address], moments, "main done\n")
    assert not failed, f"{len(failed)} of {RUNS} exits failed, the first: {failed[0]}"
