"""pass_reads and get_completed_reads through the Python module against the same
reads through the C++ interface, one client each, against one stand-in server
with read calling, in one run: reports the ratio of the two times (goal: 1.2 at
most). Then the cost of a read passed alone (pass_read, no wait, main thread)
against a read passed in a batch of 100 (pass_reads): reports the ratio of the
two (goal: at most 1.6).

    trellumpy_bench.py --server <calling server> --baseline <trellumpy_baseline>
        [--reads 4000] [--samples 4000] [--batch 50] [--rounds 3] [--calls-only]

The module must be importable (PYTHONPATH=<build>/python/pytrellum).
"""

import argparse
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

import numpy as np

from trellumpy import Trellum


def completed(client):
    """Reads back by one poll; a poll that finds nothing waits 1 ms, as the C++ side does."""
    groups = client.get_completed_reads()
    if not groups:
        time.sleep(0.001)
    return len(groups)


def python_round(address, reads, batch):
    client = Trellum(address, "stand_in_fast")
    assert client.set_params({"query_timeout": 5000, "max_reads_queued": 50}) == Trellum.success
    assert client.connect() == Trellum.success
    returned = 0
    start = time.perf_counter()
    for first in range(0, len(reads), batch):
        chunk = reads[first:first + batch]
        while True:
            result = client.pass_reads(chunk, 1000)
            if result == Trellum.read_accepted:
                break
            assert result == Trellum.queue_full, result
            returned += completed(client)
        returned += completed(client)
    while returned < len(reads):
        returned += completed(client)
    elapsed = time.perf_counter() - start
    client.disconnect()
    return elapsed


def call_costs(address, reads, batch=100, block=1000, rounds=5):
    """Seconds a read of pass_read alone and of pass_reads in batches of
    `batch`, the best of `rounds`. Only the passing is timed: the reads (too
    short to call, they come straight back) are taken back between blocks."""
    client = Trellum(address, "stand_in_fast")
    assert client.set_params({"query_timeout": 5000, "max_reads_queued": 2 * block}) == Trellum.success
    assert client.connect() == Trellum.success

    def drain(count):
        while count > 0:
            count -= len(client.get_completed_reads())

    def alone():
        elapsed = 0.0
        for first in range(0, len(reads), block):
            chunk = reads[first:first + block]
            start = time.perf_counter()
            for read in chunk:
                client.pass_read(read)
            elapsed += time.perf_counter() - start
            drain(len(chunk))
        return elapsed / len(reads)

    def batched():
        elapsed = 0.0
        for first in range(0, len(reads), block):
            chunks = [reads[i:i + batch] for i in range(first, min(first + block, len(reads)), batch)]
            start = time.perf_counter()
            for chunk in chunks:
                client.pass_reads(chunk)
            elapsed += time.perf_counter() - start
            drain(sum(len(chunk) for chunk in chunks))
        return elapsed / len(reads)

    costs = [(alone(), batched()) for _ in range(rounds)]
    client.disconnect()
    return min(cost[0] for cost in costs), min(cost[1] for cost in costs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--reads", type=int, default=4000)
    parser.add_argument("--samples", type=int, default=4000)
    parser.add_argument("--batch", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--calls-only", action="store_true", help="only the cost of a read alone and in a batch")
    args = parser.parse_args()

    reads = [{
        "read_tag": tag,
        "raw_data": (np.arange(args.samples, dtype=np.int64) * 7 + tag).astype(np.int16),
        "read_id": f"read-{tag}",
        "daq_offset": 4.0,
        "daq_scaling": 0.5,
        "sampling_rate": 4000.0,
        "start_time": 100 * tag,
    } for tag in range(args.reads)]

    def with_server(measure):
        # A fresh server for each measurement: a server still busy with the
        # previous connection would slow whichever side comes next.
        folder = tempfile.mkdtemp(prefix="trellumpy-bench-")
        address = f"ipc://{folder}/server"
        server = subprocess.Popen([args.server, address], stdout=subprocess.PIPE, text=True)
        try:
            server.stdout.readline()
            return measure(address)
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait()
            server.stdout.close()
            shutil.rmtree(folder, ignore_errors=True)

    def native_round(address):
        out = subprocess.run([args.baseline, address, str(args.reads), str(args.samples), str(args.batch)],
                             check=True, capture_output=True, text=True).stdout
        return float(out.split()[-1])

    def report_call_costs():
        short = [{
            "read_tag": tag,
            "raw_data": np.arange(50, dtype=np.int16),
            "read_id": f"short-{tag}",
            "daq_offset": 4.0,
            "daq_scaling": 0.5,
            "sampling_rate": 4000.0,
            "start_time": 100 * tag,
        } for tag in range(10000)]
        alone, batched = with_server(lambda address: call_costs(address, short))
        print(f"reads of 50 samples: {alone * 1e6:.2f} us a read passed alone, {batched * 1e6:.2f} us in a batch of 100")
        print(f"ratio alone / batch: {alone / batched:.2f} (goal: at most 1.60)")

    if args.calls_only:
        report_call_costs()
        return

    native, python = [], []
    for _ in range(args.rounds):
        native.append(with_server(native_round))
        python.append(with_server(lambda address: python_round(address, reads, args.batch)))

    native_time, python_time = statistics.median(native), statistics.median(python)
    print(f"{args.reads} reads of {args.samples} samples, batches of {args.batch}, median of {args.rounds} rounds")
    print(f"C++ interface   {native_time:8.3f} s  {args.reads / native_time:10.0f} reads/s")
    print(f"Python module   {python_time:8.3f} s  {args.reads / python_time:10.0f} reads/s")
    print(f"ratio Python / C++: {python_time / native_time:.2f} (goal: at most 1.20)")
    report_call_costs()


if __name__ == "__main__":
    main()
