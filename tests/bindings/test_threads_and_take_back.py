"""A Python program with more than one thread: while one thread streams, the
others keep running, and a KeyboardInterrupt that lands in a take-back loses
no read. Each case runs in a Python process of its own."""

import textwrap

import pytest

from conftest import run_streaming_script

CHILD_LIMIT_S = 300


def run_script(script, *args, outside_sigint=False):
    """The script's outcome; it gets the path of its outcome file, then `args`."""
    return run_streaming_script(textwrap.dedent(script), lambda path: [path, *args], outside_sigint=outside_sigint,
                                seed=31, limit=CHILD_LIMIT_S)


PRELUDE = """\
    import _thread, json, os, random, signal, sys, threading, time
    import numpy as np
    from trellumpy import Trellum

    OUTCOME = sys.argv[1]

    def read(tag, samples):
        return {"read_tag": tag, "raw_data": samples, "read_id": f"r{tag}", "daq_offset": 0.0,
                "daq_scaling": 1.0, "sampling_rate": 4000.0, "start_time": 0}

    def connected(address, num_threads=1, **params):
        client = Trellum(address, "stand_in_fast", num_threads=num_threads)
        assert client.set_params({"query_timeout": 5000, **params}) == Trellum.success
        assert client.connect() == Trellum.success
        return client

    def announce(line):
        print(line, flush=True)
"""

# A Ctrl-C that lands in get_completed_reads, sent by a watchdog thread
# (os.kill or _thread.interrupt_main) or from outside the process. The
# handler raises only while a take-back is under way, from just before it
# starts until it has returned; every read passed must come back once.
TAKE_BACK = PRELUDE + """\
    address, sender, num_threads, batches = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    client = connected(address, num_threads, max_reads_queued=100000)

    armed = False
    def on_sigint(signum, frame):
        if armed:
            raise KeyboardInterrupt
    signal.signal(signal.SIGINT, on_sigint)

    passed, returned, interrupted = [], [], 0

    def take_back():
        global armed, interrupted
        armed = True
        try:
            groups = client.get_completed_reads()
        except KeyboardInterrupt:
            interrupted += 1
            return
        finally:
            armed = False
        returned.extend(group[0]["read_tag"] for group in groups)

    done = threading.Event()
    def watchdog(send):
        moments = random.Random(12)
        while not done.wait(moments.uniform(0.001, 0.030)):
            send()
    SENDERS = {"kill": lambda: os.kill(os.getpid(), signal.SIGINT), "interrupt_main": _thread.interrupt_main}
    if sender in SENDERS:
        threading.Thread(target=watchdog, args=(SENDERS[sender],), daemon=True).start()

    samples = np.arange(4000, dtype=np.int16)
    too_short = np.arange(50, dtype=np.int16)
    announce("streaming")
    for batch in range(batches):
        # Reads to call, and reads too short to call, which are complete at
        # once: every take-back has thousands to convert, however fast the
        # server calls, and lasts long enough for a watchdog thread to get a turn.
        tags = range(batch * 4000, (batch + 1) * 4000)
        reads = [read(tag, samples if tag % 4 == 0 else too_short) for tag in tags]
        assert client.pass_reads(reads, 60000) == Trellum.read_accepted
        passed.extend(tags)
        time.sleep(0.1)
        take_back()
    done.set()
    announce("streamed")
    assert sys.stdin.readline() == "stopped\\n"
    assert client.finish(120) == Trellum.success
    returned += [group[0]["read_tag"] for group in client.get_completed_reads()]
    with open(OUTCOME, "w") as out:
        json.dump({"passed": passed, "returned": returned, "interrupted": interrupted}, out)
"""

# Who interrupts, and the share of the interrupted take-backs that may lose
# their reads: a thread of the script sends only while it holds the
# interpreter lock, which the call keeps from its last look for signals to its
# return, so none may. A signal from outside the process can land in the
# instant between that look and the return: the interpreter then raises it as
# the caller receives the list.
TAKE_BACK_SENDERS = {"kill": 0, "interrupt_main": 0, "outside": 1 / 10}


@pytest.mark.parametrize("num_threads", [1, 8])
@pytest.mark.parametrize("sender", TAKE_BACK_SENDERS)
def test_an_interrupted_take_back_loses_no_read(calling_server, sender, num_threads):
    server = calling_server()
    outcome = run_script(TAKE_BACK, server.address, sender, num_threads, 12, outside_sigint=sender == "outside")
    passed, returned = outcome["passed"], outcome["returned"]
    lost = set(passed) - set(returned)
    print(f"{outcome['interrupted']} interrupted take-backs, {len(lost)} reads lost")
    assert len(returned) == len(set(returned)), "a read came back twice"
    assert set(returned) <= set(passed)
    # Enough interrupted take-backs to judge by.
    assert outcome["interrupted"] >= 5, outcome["interrupted"]
    if TAKE_BACK_SENDERS[sender] == 0:
        assert not lost
    else:
        # A lost take-back loses the reads of one call: at most the 4000 of a
        # batch and those of the batch before.
        assert len(lost) <= 8000 * outcome["interrupted"] * TAKE_BACK_SENDERS[sender]


# Another thread runs while a thread passes reads, as during any blocking
# call. The switch interval is set so long that the interpreter never
# takes the lock from the thread that holds it: the other thread runs only
# when a call lets the lock go. It sleeps between its steps, so that it gives
# the lock back at once.
OTHER_THREAD = PRELUDE + """\
    address, case, enough = sys.argv[2], sys.argv[3], int(sys.argv[4])
    client = connected(address, max_reads_queued=100000, max_message_size=256000)
    sys.setswitchinterval(30.0)

    steps = 0
    stop = threading.Event()
    def other():
        global steps
        while not stop.is_set():
            steps += 1
            time.sleep(0.0001)

    # Passes go on until the other thread has run during a few: whether it is
    # woken in time to take the lock while a pass has let it go depends on
    # the machine's load. The most passes bound the reads the server holds.
    calls = ran = 0
    def stream():
        global calls, ran
        if case == "batches":
            samples = np.arange(4000, dtype=np.int16)
            batch = [read(tag, samples) for tag in range(1000)]
            for round in range(60):
                if ran >= enough:
                    break
                for i, item in enumerate(batch):
                    item["read_tag"] = round * 1000 + i
                before = steps
                assert client.pass_reads(batch, 60000) == Trellum.read_accepted
                calls, ran = calls + 1, ran + (steps != before)
        else:
            samples = np.arange(20000, dtype=np.int16)
            for tag in range(6000):
                if ran >= enough:
                    break
                before = steps
                assert client.pass_read(read(tag, samples), 60000) == Trellum.read_accepted
                calls, ran = calls + 1, ran + (steps != before)
        stop.set()

    announce("streaming")
    # The main thread streams and another keeps running, or the other way round.
    first, second = (stream, other) if case != "thread" else (other, stream)
    thread = threading.Thread(target=second)
    thread.start()
    first()
    thread.join()
    announce("streamed")
    assert sys.stdin.readline() == "stopped\\n"
    client.disconnect()
    with open(OUTCOME, "w") as out:
        json.dump({"calls": calls, "ran": ran}, out)
"""


# How the reads are passed: read by read or in batches of 1000 on the main
# thread, or read by read on a thread of its own while the main thread is the
# one that must keep running.
PASSES = {"read by read": "read", "batches": "batches", "read by read on another thread": "thread"}


@pytest.mark.parametrize("case", PASSES)
def test_another_thread_runs_while_reads_are_passed(calling_server, case):
    server = calling_server("--hold-reads")
    outcome = run_script(OTHER_THREAD, server.address, PASSES[case], 5)
    print(f"the other thread ran during {outcome['ran']} of {outcome['calls']} passes")
    # A pass that kept the lock throughout would let it run during none.
    assert outcome["ran"] >= 5


# A thread that computes beside one that passes reads of ordinary size, one
# by one or in small batches: such a pass, once it has waited a switch
# interval to take the lock back from that thread, keeps the lock for its
# short steps, so that it does not queue behind the thread at every call. The
# switch interval is long, so that the interpreter itself hands the lock over
# at most a few times while the reads are passed: the computing thread counts
# the turns it gets between passes, nearly all of them given by a pass.
BUSY_NEIGHBOUR = PRELUDE + """\
    address, samples, per_call, calls = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    client = connected(address, max_reads_queued=100000, max_message_size=256000)
    sys.setswitchinterval(0.2)

    passes = turns = 0
    stop = threading.Event()
    def compute():
        global turns
        seen = passes
        while not stop.is_set():
            if passes != seen:
                turns, seen = turns + 1, passes

    neighbour = threading.Thread(target=compute)
    neighbour.start()
    array = np.arange(samples, dtype=np.int16)
    announce("streaming")
    for call in range(calls):
        batch = [read(call * per_call + i, array) for i in range(per_call)]
        answer = client.pass_read(batch[0], 60000) if per_call == 1 else client.pass_reads(batch, 60000)
        assert answer == Trellum.read_accepted
        passes += 1
    stop.set()
    neighbour.join()
    announce("streamed")
    assert sys.stdin.readline() == "stopped\\n"
    client.disconnect()
    with open(OUTCOME, "w") as out:
        json.dump({"passes": passes, "turns": turns}, out)
"""

# Samples of each read, and reads of each call (1: pass_read).
ORDINARY_PASSES = {"reads of 4096 samples": (4096, 1), "reads of 20000 samples": (20000, 1),
                   "batches of 20 reads of 4096 samples": (4096, 20)}


@pytest.mark.parametrize("case", ORDINARY_PASSES)
def test_a_pass_of_ordinary_reads_does_not_queue_behind_a_computing_thread(calling_server, case):
    server = calling_server("--hold-reads")
    outcome = run_script(BUSY_NEIGHBOUR, server.address, *ORDINARY_PASSES[case], 100)
    print(f"the computing thread got {outcome['turns']} turns during {outcome['passes']} passes")
    # One pass lets the lock go and learns; the interpreter hands the lock
    # over once in two switch intervals. One turn in ten passes would
    # already make the passes wait a switch interval each time.
    assert outcome["turns"] <= outcome["passes"] // 10
