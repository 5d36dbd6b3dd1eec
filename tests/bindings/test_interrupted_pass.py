"""Ctrl-C while pass_reads waits for room: a call that raises KeyboardInterrupt
leaves its reads with the caller, so that a caller who sends them again does
not duplicate them. The test interrupts a Python process of its own every 1
to 30 ms while its main thread streams into a full queue: with SIGINT from
outside, as Ctrl-C does, or from a watchdog thread of the script itself
(os.kill of its own process, or _thread.interrupt_main).
"""

import textwrap

import pytest

from conftest import run_streaming_script

CHILD_LIMIT_S = 300

SCRIPT = textwrap.dedent("""\
    import _thread, json, os, random, signal, sys, threading, time
    import numpy as np
    from trellumpy import Trellum

    def read(tag):
        return {"read_tag": tag, "raw_data": np.arange(int(sys.argv[5]), dtype=np.int16), "read_id": f"r{tag}",
                "daq_offset": 0.0, "daq_scaling": 1.0, "sampling_rate": 4000.0, "start_time": 0}

    client = Trellum(sys.argv[1], "stand_in_fast")
    assert client.set_params({"query_timeout": 5000, "max_reads_queued": 8}) == Trellum.success
    assert client.connect() == Trellum.success

    # A signal raises only while a pass_reads call is under way (from just
    # before it starts until it has returned): one that arrives elsewhere in
    # the loop would otherwise be blamed on no call.
    armed = False
    def on_sigint(signum, frame):
        if armed:
            raise KeyboardInterrupt
    signal.signal(signal.SIGINT, on_sigint)

    def attempt(batch):
        global armed
        armed = True
        try:
            return client.pass_reads(batch, 500)
        except KeyboardInterrupt:
            return None
        finally:
            armed = False

    # A watchdog thread of the script's own, when it is the sender.
    streamed = threading.Event()
    def watchdog(send):
        moments = random.Random(12)
        while not streamed.wait(moments.uniform(0.001, 0.030)):
            send()
    SENDERS = {"kill": lambda: os.kill(os.getpid(), signal.SIGINT), "interrupt_main": _thread.interrupt_main}
    if sys.argv[4] in SENDERS:
        threading.Thread(target=watchdog, args=(SENDERS[sys.argv[4]],), daemon=True).start()

    # At least the batches asked for, and on until enough calls were
    # interrupted: how many signals land in a call depends on the machine's
    # speed. The time limit only ends a script that could never get there.
    print("streaming", flush=True)
    passed, interrupted, returned = [], [], []
    first, give_up = 0, time.monotonic() + float(sys.argv[7])
    while first < 20 * int(sys.argv[2]) or (len(interrupted) < 20 * int(sys.argv[6]) and time.monotonic() < give_up):
        batch = [read(tag) for tag in range(first, first + 20)]
        answer = attempt(batch)
        if answer is None:
            interrupted.extend(range(first, first + 20))
        elif answer == Trellum.read_accepted:
            passed.extend(range(first, first + 20))
        else:
            assert answer == Trellum.queue_full, answer
        returned += [group[0]["read_tag"] for group in client.get_completed_reads()]
        first += 20
    streamed.set()
    # The interpreter puts the default handler back as it ends: no signals from here on.
    print("streamed", flush=True)
    assert sys.stdin.readline() == "stopped\\n"
    assert client.finish(120) == Trellum.success
    returned += [group[0]["read_tag"] for group in client.get_completed_reads()]
    with open(sys.argv[3], "w") as out:
        json.dump({"passed": passed, "interrupted": interrupted, "returned": returned}, out)
""")


# The interrupted calls to judge by; the script streams until it has them.
INTERRUPTED_CALLS = 20
# Seconds after which the script stops streaming however few calls were
# interrupted, well within the child's limit.
GIVE_UP_S = CHILD_LIMIT_S / 2

# Who interrupts, the samples of each read, the batches of 20 reads streamed
# at least and the share of the interrupted calls that may have passed their
# reads. Reads of 4,000 samples make the hand-over long enough that a thread
# that could send during it would do so in about half of the interrupted
# calls. A thread's signal interrupts a call only while it waits for room.
SENDERS = {
    "outside": (400, 500, 1 / 2),
    "kill": (4000, 1000, 1 / 10),
    "interrupt_main": (4000, 1000, 1 / 10),
}


@pytest.mark.parametrize("sender", SENDERS)
def test_an_interrupted_pass_reads_almost_never_passed_its_reads(calling_server, sender):
    samples, batches, most_leaked = SENDERS[sender]
    server = calling_server()
    outcome = run_streaming_script(SCRIPT, lambda path: [server.address, batches, path, sender, samples,
                                                         INTERRUPTED_CALLS, GIVE_UP_S],
                                   outside_sigint=sender == "outside", limit=CHILD_LIMIT_S)
    passed, interrupted, returned = (outcome[key] for key in ("passed", "interrupted", "returned"))
    # Nothing lost, nothing twice.
    assert len(returned) == len(set(returned))
    assert set(passed) <= set(returned)
    assert set(returned) <= set(passed) | set(interrupted)
    # Enough interrupted calls to judge by.
    assert len(interrupted) >= 20 * INTERRUPTED_CALLS, (len(passed), len(interrupted))
    # Only a signal from outside during the hand-over itself comes too late:
    # a few percent of the interrupted calls on a quiet machine, up to 30% on
    # one loaded ten times over, where the hand-over waits for a core. A
    # thread of the script can send only while the main thread has released
    # the interpreter lock, which it keeps from its last look for signals
    # through the hand-over: none of its signals comes too late (the bound
    # leaves room for a signal that the kernel hands to another thread).
    leaked = set(returned) & set(interrupted)
    print(f"{len(interrupted) // 20} interrupted calls, {len(leaked) // 20} of them passed their reads")
    assert len(leaked) <= len(interrupted) * most_leaked
