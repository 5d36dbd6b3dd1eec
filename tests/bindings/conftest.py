"""Servers for the module's tests: each test that needs one starts its own on an
ipc:// path in a temporary folder and stops it afterwards."""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

import numpy as np
import pytest


class Server:
    def __init__(self, executable, *flags):
        # A short folder of its own: ipc:// paths are limited to about 100 characters.
        self.folder = tempfile.mkdtemp(prefix="trellumpy-")
        self.address = f"ipc://{self.folder}/server"
        self.process = subprocess.Popen([executable, *flags, self.address], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        # The server prints its address once it is bound.
        line = self.process.stdout.readline()
        if "listening" not in line:
            self.process.kill()
            raise RuntimeError(f"server did not start: {line!r}")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture
def stand_in():
    """The stand-in server executable: set-up, queries, no read calling."""
    server = Server(os.environ["TRELLUM_STAND_IN_SERVER"])
    yield server
    server.stop()


@pytest.fixture
def calling_server():
    """A stand-in server that calls reads; flags choose alignments and modified bases."""
    servers = []

    def start(*flags):
        server = Server(os.environ["TRELLUMPY_TEST_SERVER"], *flags)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


def make_read(tag, samples=400, **extra):
    read = {
        "read_tag": tag,
        "raw_data": (np.arange(samples, dtype=np.int64) * 7 + tag).astype(np.int16),
        "read_id": f"read-{tag}",
        "daq_offset": 4.0,
        "daq_scaling": 0.5,
        "sampling_rate": 4000.0,
        "start_time": 100 * tag,
    }
    read.update(extra)
    return read


def run_streaming_script(script, arguments, outside_sigint=False, seed=11, limit=300):
    """Runs a Python script that prints "streaming" as it starts to stream and
    "streamed" once done, then waits for a "stopped" line on its standard
    input and writes its outcome, as JSON, to a file. `arguments(path)` gives
    its arguments, given the path of that file. With outside_sigint, SIGINT
    is sent to it every 1 to 30 ms (moments drawn from `seed`) from its
    "streaming" line to its "streamed" line. Returns the outcome."""
    folder = tempfile.mkdtemp(prefix="trellumpy-script-")
    path = os.path.join(folder, "script.py")
    outcome = os.path.join(folder, "outcome")
    with open(path, "w") as out:
        out.write(script)
    try:
        child = subprocess.Popen([sys.executable, path, *map(str, arguments(outcome))], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            streamed = threading.Event()

            def watch():
                # The script's next line (or its end) says that it has streamed.
                child.stdout.readline()
                streamed.set()

            if child.stdout.readline() != "streaming\n":
                streamed.set()
            watcher = threading.Thread(target=watch)
            watcher.start()
            moments = random.Random(seed)
            while not streamed.wait(moments.uniform(0.001, 0.030)):
                if outside_sigint:
                    child.send_signal(signal.SIGINT)
            watcher.join()
            _, stderr = child.communicate("stopped\n", timeout=limit)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        assert child.returncode == 0, stderr[-3000:]
        with open(outcome) as out:
            return json.load(out)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
