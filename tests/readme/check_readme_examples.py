"""Builds and runs the examples of README.md as a newcomer would: installs the
build into a prefix of its own, builds the C++ example against the installed
package with the README's CMakeLists.txt, and runs it and the Python example
against a stand-in server of their own, and against an address with nothing
behind it, where they must give up within seconds. Exits non-zero, saying which step
failed, when anything differs."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

READ_IDS = [f"read-{tag}" for tag in range(1, 11)]


def fenced_blocks(text, language):
    return re.findall(r"^```" + language + r"\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)


def the_block(text, language):
    blocks = fenced_blocks(text, language)
    if len(blocks) != 1:
        sys.exit(f"README.md should hold exactly one ```{language} block, not {len(blocks)}")
    return blocks[0]


def refused(what, command, timeout, **kwargs):
    """Runs an example against an address with nothing behind it: it must give
    up, saying so, well within `timeout` (the client's default reconnect window
    is 300 s; the examples set a short one)."""
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired:
        sys.exit(f"{what}: still waiting for an absent server after {timeout} s")
    if done.returncode != 1 or "could not connect" not in done.stderr:
        sys.exit(f"{what}: expected exit 1 and 'could not connect', got {done.returncode}:\n"
                 f"{done.stdout}\n{done.stderr}")


def step(what, command, timeout=600, **kwargs):
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired as expired:
        sys.exit(f"{what}: no end after {timeout} s\n{expired.stdout}\n{expired.stderr}")
    if done.returncode != 0:
        sys.exit(f"{what} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return done.stdout


class StandInServer:
    def __init__(self, executable, folder):
        # ipc:// in a short folder of its own: no port to race for.
        self.process = subprocess.Popen([executable, f"ipc://{folder}/server"], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        line = self.process.stdout.readline()
        prefix = "stand-in server listening on "
        if not line.startswith(prefix):
            self.process.kill()
            sys.exit(f"the stand-in server did not start: {line!r}")
        self.address = line[len(prefix):].strip()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


def check_cpp(readme, args, work, address, absent):
    source = the_block(readme, "cpp")
    cmake_lists = the_block(readme, "cmake")
    target = re.search(r"add_executable\((\w+)\s+([\w.]+)\)", cmake_lists)
    if not target:
        sys.exit("the README's CMakeLists.txt names no executable")
    consumer = os.path.join(work, "consumer")
    os.makedirs(consumer)
    with open(os.path.join(consumer, "CMakeLists.txt"), "w") as file:
        file.write(cmake_lists)
    with open(os.path.join(consumer, target.group(2)), "w") as file:
        file.write(source)
    prefix = os.path.join(work, "prefix")
    step("install", ["cmake", "--install", args.build_dir, "--prefix", prefix, "--strip"])
    # Only the prefix is searched: nothing of the source or build tree.
    step("configure the C++ example", ["cmake", "-S", consumer, "-B", os.path.join(consumer, "build"),
                                       "-G", args.generator, f"-DCMAKE_CXX_COMPILER={args.cxx_compiler}",
                                       f"-DCMAKE_PREFIX_PATH={prefix}", "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"])
    step("build the C++ example", ["cmake", "--build", os.path.join(consumer, "build")])
    example = os.path.join(consumer, "build", target.group(1))
    refused("the C++ example with no server", [example, absent], timeout=60)
    out = step("run the C++ example", [example, address], timeout=300)
    # One SAM record per read, unmapped (flag 4), with a sequence.
    records = {line.split("\t")[0]: line.split("\t") for line in out.splitlines() if "\t" in line}
    if sorted(records) != sorted(READ_IDS):
        sys.exit(f"the C++ example printed SAM lines for {sorted(records)}, not {READ_IDS}:\n{out}")
    for fields in records.values():
        if len(fields) < 11 or fields[1] != "4" or not re.fullmatch(r"[ACGT]+", fields[9]):
            sys.exit(f"not an unmapped SAM record with a sequence: {fields[:11]}")


def check_python(readme, args, work, address, absent):
    script = os.path.join(work, "example.py")
    with open(script, "w") as file:
        file.write(the_block(readme, "python"))
    environment = dict(os.environ, PYTHONPATH=args.module_dir, PYTHONDONTWRITEBYTECODE="1")
    refused("the Python example with no server", [args.python, script, absent], timeout=60, env=environment)
    out = step("run the Python example", [args.python, script, address], timeout=300, env=environment)
    seen = sorted(line.split()[0] for line in out.splitlines() if line.strip())
    if seen != sorted(READ_IDS):
        sys.exit(f"the Python example printed {seen}, not {READ_IDS}:\n{out}")
    if "0 bases" in out.split():
        sys.exit(f"the Python example printed a read without bases:\n{out}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--cxx-compiler", required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--module-dir", required=True)
    args = parser.parse_args()
    with open(args.readme) as file:
        readme = file.read()
    work = tempfile.mkdtemp(prefix="trellum-readme-")
    try:
        server = StandInServer(args.server, work)
        try:
            # An address nothing listens on: a socket path never bound.
            absent = f"ipc://{work}/absent"
            check_cpp(readme, args, work, server.address, absent)
            check_python(readme, args, work, server.address, absent)
        finally:
            server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("the README's C++ and Python examples ran")


if __name__ == "__main__":
    main()
