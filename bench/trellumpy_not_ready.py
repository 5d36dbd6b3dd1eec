"""What a server at its bound costs a client that streams through the module:
reads a second against the stand-in server with a bound on what a connection
holds (--max-held MIB) against the same without one, and how much of what the
client sent the server refused with NOT_READY. An engine that offers a refused
entry again too eagerly sends its batches many times over; one that waits too
long leaves the server idle.

    trellumpy_not_ready.py --server <trellum_stand_in_server> [--rounds 3]
        [--batch-reads 30000] [--single-reads 20000] [--samples 4000]
        [--rows NAME,...] [--single-wait 5] [--single-queue 1000] [--limit 120]

Rows (reads of --samples int16 samples, client config stand_in_fast):
  batches            pass_reads of every list of 1000 (max_reads_queued
                     200,000: all are taken at once), then get_completed_reads
                     until every read is back
  batches-streaming  the same lists, reads taken back after each pass_reads
  single             pass_read one by one without waiting (max_reads_queued
                     --single-queue); on queue_full the reads done are taken
                     back and the read passed again; reads taken back every 100
  single-wait        the same, each pass_read waiting up to --single-wait ms
                     for room

Each row runs against the server with --max-held 16 (default), 4 (tight) and
0 (unbounded), a fresh server for every figure, the bounds in a turning order
within each round. For each row and bound, the medians of the rounds: reads a
second (from the first pass to the last read back), that rate over the
unbounded rate of the same round, the bytes the server refused over the bytes
it took and the messages it took and refused (from the line it prints when it
stops). Every read must come back exactly once, called, or the run fails.
The module must be importable (PYTHONPATH=<build>/python/pytrellum).
"""

import argparse
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from trellumpy import Trellum

BOUNDS = (("default", 16), ("tight", 4), ("unbounded", 0))
# The least rate over the unbounded one each bound should keep.
RATE_GOALS = {"default": 0.9, "tight": 0.75}
# The most bytes refused per byte taken for batches, where a refusal costs a whole batch.
REFUSED_GOAL = 0.25
LIST_SIZE = 1000
BATCH_QUEUE = 200000
TAKE_BACK_EVERY = 100

TRAFFIC = re.compile(r"stand-in server took (\d+) bytes of reads in (\d+) messages "
                     r"and refused (\d+) bytes in (\d+) messages")


def fail(message):
    raise SystemExit(f"trellumpy_not_ready: {message}")


def make_reads(count, samples):
    return [{
        "read_tag": tag,
        "raw_data": (np.arange(samples, dtype=np.int64) * 7 + tag).astype(np.int16),
        "read_id": f"read-{tag}",
        "daq_offset": 4.0,
        "daq_scaling": 0.5,
        "sampling_rate": 4000.0,
        "start_time": 100 * tag,
    } for tag in range(count)]


class Server:
    """A stand-in server of its own on an ipc:// path; stop() gives its traffic."""

    def __init__(self, executable, max_held):
        self.folder = tempfile.mkdtemp(prefix="trellumpy-nr-")
        self.address = f"ipc://{self.folder}/server"
        self.process = subprocess.Popen([executable, "--max-held", str(max_held), self.address],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("stand-in server listening on"):
            self.process.kill()
            self.process.wait()
            fail(f"the server did not start: {line!r}")

    def stop(self):
        """(accepted bytes, accepted messages, refused bytes, refused messages)."""
        self.process.send_signal(signal.SIGTERM)
        try:
            out, _ = self.process.communicate(timeout=60)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            shutil.rmtree(self.folder, ignore_errors=True)
        found = TRAFFIC.search(out)
        if self.process.returncode != 0 or found is None:
            fail(f"the server ended with {self.process.returncode} and printed {out[-500:]!r}")
        return tuple(int(group) for group in found.groups())


class Returns:
    """The reads back so far; fails at the first read back twice, split,
    uncalled or not the one passed under its tag."""

    def __init__(self, client, count):
        self.client = client
        self.seen = bytearray(count)
        self.back = 0

    def take(self):
        groups = self.client.get_completed_reads()
        for group in groups:
            read = group[0]
            tag = read["read_tag"]
            if len(group) != 1 or not 0 <= tag < len(self.seen):
                fail(f"read {tag} came back in {len(group)} parts")
            if self.seen[tag]:
                fail(f"read {tag} came back twice")
            if read["metadata"].get("read_id") != f"read-{tag}":
                fail(f"read {tag} came back as {read['metadata'].get('read_id')!r}")
            if "sequence" not in read["datasets"]:
                fail(f"read {tag} came back uncalled")
            self.seen[tag] = 1
        self.back += len(groups)
        return len(groups)

    def take_or_pause(self):
        # A poll that finds nothing waits 1 ms, as a caller would.
        if self.take() == 0:
            time.sleep(0.001)

    def take_all(self, limit):
        deadline = time.perf_counter() + limit
        while self.back < len(self.seen):
            if time.perf_counter() > deadline:
                fail(f"{len(self.seen) - self.back} of {len(self.seen)} reads not back after {limit} s")
            self.take_or_pause()


def connect(address, max_reads_queued):
    client = Trellum(address, "stand_in_fast")
    if client.set_params({"query_timeout": 5000, "max_reads_queued": max_reads_queued}) != Trellum.success:
        fail("set_params refused")
    if client.connect() != Trellum.success:
        fail(f"connect failed: {client.get_error_message()}")
    return client


def passed(answer):
    if answer == Trellum.read_accepted:
        return True
    if answer != Trellum.queue_full:
        fail(f"a pass was answered {answer}")
    return False


def batches(client, returns, reads, streaming):
    for first in range(0, len(reads), LIST_SIZE):
        chunk = reads[first:first + LIST_SIZE]
        while not passed(client.pass_reads(chunk, 0)):
            returns.take_or_pause()
        if streaming:
            returns.take()


def singles(client, returns, reads, wait_ms):
    for tag, read in enumerate(reads):
        while not passed(client.pass_read(read, wait_ms)):
            returns.take_or_pause()
        if (tag + 1) % TAKE_BACK_EVERY == 0:
            returns.take()


def measure(args, reads, row, max_held):
    """(reads a second, server traffic) of one row against a fresh server."""
    server = Server(args.server, max_held)
    try:
        if row.startswith("batches"):
            reads = reads[:args.batch_reads]
            client = connect(server.address, BATCH_QUEUE)
            run = lambda returns: batches(client, returns, reads, row == "batches-streaming")
        else:
            reads = reads[:args.single_reads]
            client = connect(server.address, args.single_queue)
            wait_ms = args.single_wait if row == "single-wait" else 0
            run = lambda returns: singles(client, returns, reads, wait_ms)
        returns = Returns(client, len(reads))
        start = time.perf_counter()
        run(returns)
        returns.take_all(args.limit)
        elapsed = time.perf_counter() - start
        client.disconnect()
        if client.get_completed_reads():
            fail("reads came back after every read was back")
    finally:
        traffic = server.stop()
    return len(reads) / elapsed, traffic


ROWS = ("batches", "batches-streaming", "single", "single-wait")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--batch-reads", type=int, default=30000)
    parser.add_argument("--single-reads", type=int, default=20000)
    parser.add_argument("--samples", type=int, default=4000)
    parser.add_argument("--rows", default=",".join(ROWS))
    parser.add_argument("--single-wait", type=int, default=5, help="ms a single-wait pass_read waits for room")
    parser.add_argument("--single-queue", type=int, default=1000, help="max_reads_queued of the single rows")
    parser.add_argument("--limit", type=float, default=120.0, help="seconds the reads of a figure may take to come back")
    args = parser.parse_args()
    rows = [row for row in args.rows.split(",") if row]
    for row in rows:
        if row not in ROWS:
            parser.error(f"unknown row {row}; rows: {','.join(ROWS)}")

    reads = make_reads(max(args.batch_reads, args.single_reads), args.samples)
    print(f"reads of {args.samples} samples; batches: {args.batch_reads} reads in lists of {LIST_SIZE}, "
          f"max_reads_queued {BATCH_QUEUE}; single: {args.single_reads} reads, max_reads_queued "
          f"{args.single_queue}, taken back every {TAKE_BACK_EVERY}, single-wait {args.single_wait} ms; "
          f"median of {args.rounds} rounds")
    print(f"goals: default (--max-held 16) >= {RATE_GOALS['default']:.2f} of unbounded, tight (--max-held 4) "
          f">= {RATE_GOALS['tight']:.2f}; refused / accepted bytes <= {REFUSED_GOAL:.2f} for batches")
    print(f"{'row':18} {'bound':10} {'reads/s':>9} {'/ unbounded':>12} {'refused/taken B':>16} "
          f"{'taken msgs':>11} {'refused msgs':>13}  goal", flush=True)
    for row in rows:
        figures = {name: [] for name, _ in BOUNDS}
        for round_index in range(args.rounds):
            # A turning order, so that no bound always runs first or last.
            turn = round_index % len(BOUNDS)
            for name, max_held in BOUNDS[turn:] + BOUNDS[:turn]:
                figures[name].append(measure(args, reads, row, max_held))
        unbounded = [rate for rate, _ in figures["unbounded"]]
        for name, _ in BOUNDS:
            rate = statistics.median(figure[0] for figure in figures[name])
            ratio = statistics.median(figure[0] / free for figure, free in zip(figures[name], unbounded))
            refused = statistics.median(figure[1][2] / max(figure[1][0], 1) for figure in figures[name])
            taken_msgs = statistics.median(figure[1][1] for figure in figures[name])
            refused_msgs = statistics.median(figure[1][3] for figure in figures[name])
            missed = []
            if name in RATE_GOALS and ratio < RATE_GOALS[name]:
                missed.append("rate")
            if row.startswith("batches") and refused > REFUSED_GOAL:
                missed.append("refused")
            goal = "-" if name == "unbounded" and not missed else ("missed: " + ",".join(missed) if missed else "met")
            print(f"{row:18} {name:10} {rate:9.0f} {ratio:12.3f} {refused:16.3f} {taken_msgs:11.0f} "
                  f"{refused_msgs:13.0f}  {goal}", flush=True)


if __name__ == "__main__":
    main()
