"""Servers for the module's tests: each test that needs one starts its own on an
ipc:// path in a temporary folder and stops it afterwards."""

import os
import shutil
import signal
import subprocess
import tempfile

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
