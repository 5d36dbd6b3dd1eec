"""How late a second Python thread wakes while another thread streams reads
through the module: the second thread sleeps 1 ms in a loop and records by
how much each sleep overran. A call that keeps the interpreter lock too long,
or takes it back too eagerly, shows as lateness here.

    trellumpy_lateness.py --server <test server> [--seconds 3] [--rounds 3]
        [--cases NAME,...] [--busy-rows NAME,...] [--pairs 3] [--busy-seconds 1]

Cases (all with max_reads_queued 5000, max_message_size 256000, against a
server that takes every read it is passed, with no bound on what it holds):
  holding-main     pass_read(read, 1000) then get_completed_reads() on the main
                   thread, one read of 20,000 samples (the same array each
                   time), against a server that holds the reads
  calling-main     the same against a server that calls them
  holding-thread   the holding case, streamed from a thread other than the main one
  batches-main     pass_reads of 1000 reads of 4000 samples, then
                   get_completed_reads(), against a calling server
  restart-main     the holding case, with the server restarted halfway: the
                   client reconnects and sends every read it holds again

For each case: the sleeping thread's median and worst lateness in ms, its
wake-ups a second, and the reads passed a second, the median of the rounds.

The other side of the same trade: the rows beside a busy thread give the
reads passed a second while a second Python thread computes (sum(range(1000))
in a loop) against the reads passed a second alone, and their ratio, the
median of --pairs pairs, alone and beside in turn, each figure measured in a
fresh process. A pass that lets the lock go for a short step makes the
streaming thread queue for it again behind the busy one, a switch interval
each time; two threads that both compute share the lock about evenly, so the
ratio of a pass that keeps it is near 0.5 and may be higher. The rows
(a server that holds the reads, so that nothing comes back, max_reads_queued
100,000, the same array for every read):
  read-N           pass_read(read, 1000) of a read of N samples
  batch-N          pass_reads(batch, 1000) of 1000 reads of N samples
for N of 4095, 4096 and 20000.
The module must be importable (PYTHONPATH=<build>/python/pytrellum).
"""

import argparse
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

from trellumpy import Trellum


def read_dict(tag, samples):
    return {"read_tag": tag, "raw_data": samples, "read_id": f"read-{tag}", "daq_offset": 4.0,
            "daq_scaling": 0.5, "sampling_rate": 4000.0, "start_time": 100 * tag}


class Sleeper:
    """A thread that sleeps 1 ms at a time and records how late it wakes."""

    def __init__(self):
        self.late = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            start = time.perf_counter()
            time.sleep(0.001)
            if not self.stop.is_set():
                self.late.append(time.perf_counter() - start - 0.001)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stop.set()
        self.thread.join()


def stream(address, seconds, batches, done=lambda: None):
    """Streams for `seconds`; returns the reads passed. `done` is called as
    the streaming ends, before the client is disconnected and dropped."""
    client = Trellum(address, "stand_in_fast")
    assert client.set_params({"query_timeout": 5000, "max_reads_queued": 5000,
                              "max_message_size": 256000}) == Trellum.success
    assert client.connect() == Trellum.success
    passed = 0
    tag = 0
    deadline = time.perf_counter() + seconds
    if batches:
        samples = np.arange(4000, dtype=np.int16)
        batch = [read_dict(i, samples) for i in range(1000)]
        while time.perf_counter() < deadline:
            for i, read in enumerate(batch):
                read["read_tag"] = tag + i
            if client.pass_reads(batch, 1000) == Trellum.read_accepted:
                passed += len(batch)
                tag += len(batch)
            client.get_completed_reads()
    else:
        samples = np.arange(20000, dtype=np.int16)
        read = read_dict(0, samples)
        while time.perf_counter() < deadline:
            read["read_tag"] = tag
            if client.pass_read(read, 1000) == Trellum.read_accepted:
                passed += 1
                tag += 1
            client.get_completed_reads()
    done()
    client.disconnect()
    return passed


CASES = {
    "holding-main": ("--hold-reads", False, False),
    "calling-main": (None, False, False),
    "holding-thread": ("--hold-reads", False, True),
    "batches-main": (None, True, False),
    "restart-main": ("--hold-reads", False, False),
}


def measure(server, case, seconds):
    flag, batches, on_thread = CASES[case]
    folder = tempfile.mkdtemp(prefix="trellumpy-late-")
    address = f"ipc://{folder}/server"

    def start_server():
        # A server that takes whatever it is passed: the client never waits for room.
        started = subprocess.Popen([server, "--unbounded", *([flag] if flag else []), address],
                                   stdout=subprocess.PIPE, text=True)
        started.stdout.readline()
        return started

    def stop_server(running):
        running.send_signal(signal.SIGTERM)
        running.wait()
        running.stdout.close()

    processes = [start_server()]

    def restart():
        stop_server(processes[-1])
        processes.append(start_server())

    try:
        if case.startswith("restart"):
            restarter = threading.Timer(seconds / 2, restart)
            restarter.start()
        with Sleeper() as sleeper:
            start = time.perf_counter()
            # Only the streaming counts: dropping a client that holds
            # thousands of reads is not a pass.
            ended = []
            done = lambda: (ended.append(time.perf_counter()), sleeper.stop.set())
            if on_thread:
                outcome = []
                worker = threading.Thread(target=lambda: outcome.append(stream(address, seconds, batches, done)))
                worker.start()
                worker.join()
                passed = outcome[0]
            else:
                passed = stream(address, seconds, batches, done)
            elapsed = ended[0] - start
        late = sleeper.late or [elapsed]
        return statistics.median(late) * 1e3, max(late) * 1e3, len(sleeper.late) / elapsed, passed / elapsed
    finally:
        if case.startswith("restart"):
            restarter.join()
        stop_server(processes[-1])
        shutil.rmtree(folder, ignore_errors=True)


BUSY_ROWS = {f"{kind}-{samples}": (samples, count)
             for kind, count in (("read", 1), ("batch", 1000)) for samples in (4095, 4096, 20000)}


def rate_in_this_process(server, samples, count, busy, seconds):
    """Reads passed a second, `count` reads a call, with or without a busy
    Python thread beside; the process's first and only measurement."""
    folder = tempfile.mkdtemp(prefix="trellumpy-busy-")
    address = f"ipc://{folder}/server"
    running = subprocess.Popen([server, "--hold-reads", "--unbounded", address], stdout=subprocess.PIPE, text=True)
    try:
        running.stdout.readline()
        client = Trellum(address, "stand_in_fast")
        assert client.set_params({"query_timeout": 5000, "max_reads_queued": 100000,
                                  "max_message_size": 256000}) == Trellum.success
        assert client.connect() == Trellum.success
        array = np.arange(samples, dtype=np.int16)
        reads = [read_dict(i, array) for i in range(count)]
        stop = threading.Event()

        def compute():
            while not stop.is_set():
                sum(range(1000))

        neighbour = threading.Thread(target=compute)
        if busy:
            neighbour.start()
        passed = 0
        start = time.perf_counter()
        deadline = start + seconds
        while time.perf_counter() < deadline:
            for i, read in enumerate(reads):
                read["read_tag"] = passed + i
            answer = client.pass_read(reads[0], 1000) if count == 1 else client.pass_reads(reads, 1000)
            if answer == Trellum.read_accepted:
                passed += count
        elapsed = time.perf_counter() - start
        stop.set()
        if busy:
            neighbour.join()
        client.disconnect()
        return passed / elapsed
    finally:
        running.send_signal(signal.SIGTERM)
        running.wait()
        running.stdout.close()
        shutil.rmtree(folder, ignore_errors=True)


def rate_in_fresh_process(server, row, busy, seconds):
    samples, count = BUSY_ROWS[row]
    out = subprocess.run([sys.executable, __file__, "--server", server, "--one-rate",
                          f"{samples},{count},{int(busy)},{seconds}"], check=True, capture_output=True, text=True)
    return float(out.stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cases", default=",".join(CASES), help="lateness cases; empty for none")
    parser.add_argument("--busy-rows", default=",".join(BUSY_ROWS), help="rows beside a busy thread; empty for none")
    parser.add_argument("--pairs", type=int, default=3)
    parser.add_argument("--busy-seconds", type=float, default=1.0)
    parser.add_argument("--one-rate", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one_rate:
        samples, count, busy, seconds = args.one_rate.split(",")
        print(rate_in_this_process(args.server, int(samples), int(count), busy == "1", float(seconds)))
        return
    cases = [case for case in args.cases.split(",") if case]
    if cases:
        print(f"{'case':16} {'median ms':>10} {'worst ms':>10} {'wake-ups/s':>11} {'reads/s':>10}")
    for case in cases:
        rounds = [measure(args.server, case, args.seconds) for _ in range(args.rounds)]
        median, worst, wakeups, rate = (statistics.median(r[i] for r in rounds) for i in range(4))
        print(f"{case:16} {median:10.2f} {worst:10.1f} {wakeups:11.0f} {rate:10.0f}", flush=True)
    rows = [row for row in args.busy_rows.split(",") if row]
    if rows:
        print(f"{'beside a busy thread':20} {'alone reads/s':>14} {'beside reads/s':>15} {'beside / alone':>15}")
    for row in rows:
        pairs = [(rate_in_fresh_process(args.server, row, False, args.busy_seconds),
                  rate_in_fresh_process(args.server, row, True, args.busy_seconds)) for _ in range(args.pairs)]
        alone, beside = (statistics.median(pair[i] for pair in pairs) for i in range(2))
        ratio = statistics.median(pair[1] / pair[0] for pair in pairs)
        print(f"{row:20} {alone:14.0f} {beside:15.0f} {ratio:15.2f}", flush=True)


if __name__ == "__main__":
    main()
