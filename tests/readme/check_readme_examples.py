"""Builds and runs the examples of README.md as a newcomer would, in a folder
laid out like the repository's root (build/plain, my_client/) with a home of its
own: installs the build with the README's command into $HOME/opt/trellum and,
as the tests do, into a prefix of its own; builds the C++ example against the
installed package with the README's CMakeLists.txt, and runs it and the Python
example against a stand-in server of their own, and against an address with
nothing behind it, where they must give up within seconds; runs the Python
example from $HOME/opt/trellum with the README's PYTHONPATH and through the
README's virtual-environment recipe, whose uninstall line must leave the
environment as it was made; then uninstalls with the README's line, which must
remove every file of $HOME/opt/trellum and nothing else. Exits
non-zero, saying which step failed, when anything differs."""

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


USER_PREFIX = "$HOME/opt/trellum"
# The address the README's commands name.
README_ADDRESS = "127.0.0.1:5555"


def inline_code(text):
    """The inline code spans of the README's prose (fenced blocks left out)."""
    prose = re.sub(r"^```.*?^```$", "", text, flags=re.MULTILINE | re.DOTALL)
    return re.findall(r"`([^`\n]+)`", prose)


def the_command(text, what, test):
    found = [span for span in inline_code(text) if test(span)]
    if len(found) != 1:
        sys.exit(f"README.md should give exactly one command {what}, not {found}")
    return found[0]


def with_server(what, command, address):
    if README_ADDRESS not in command:
        sys.exit(f"{what} names no server at {README_ADDRESS}: {command}")
    return command.replace(README_ADDRESS, address)


def files_below(folder):
    return sorted(os.path.join(path, name) for path, folders, names in os.walk(folder)
                  for name in names + [f for f in folders if os.path.islink(os.path.join(path, f))])


def shell(what, command, root, home, timeout=600):
    """Runs a README command from the repository-like root with its own HOME."""
    return step(what, ["bash", "-e", "-c", command], timeout=timeout, cwd=root,
                env=dict(os.environ, HOME=home, PYTHONDONTWRITEBYTECODE="1"))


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


def check_cpp(readme, args, work, consumer, address, absent):
    source = the_block(readme, "cpp")
    cmake_lists = the_block(readme, "cmake")
    target = re.search(r"add_executable\((\w+)\s+([\w.]+)\)", cmake_lists)
    if not target:
        sys.exit("the README's CMakeLists.txt names no executable")
    with open(os.path.join(consumer, "CMakeLists.txt"), "w") as file:
        file.write(cmake_lists)
    with open(os.path.join(consumer, target.group(2)), "w") as file:
        file.write(source)
    # The tests' own install, beside the user's.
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


def check_python_output(what, out):
    seen = sorted(line.split()[0] for line in out.splitlines() if line.strip())
    if seen != sorted(READ_IDS):
        sys.exit(f"{what} printed {seen}, not {READ_IDS}:\n{out}")
    if "0 bases" in out.split():
        sys.exit(f"{what} printed a read without bases:\n{out}")


def check_python(readme, args, consumer, address, absent):
    script = os.path.join(consumer, "my_client.py")
    with open(script, "w") as file:
        file.write(the_block(readme, "python"))
    environment = dict(os.environ, PYTHONPATH=args.module_dir, PYTHONDONTWRITEBYTECODE="1")
    refused("the Python example with no server", [args.python, script, absent], timeout=60, env=environment)
    out = step("run the Python example", [args.python, script, address], timeout=300, env=environment)
    check_python_output("the Python example", out)


def check_installed_python(readme, root, home, address):
    """The Python example from the user's prefix (not a virtual environment)
    with the README's PYTHONPATH, then through the README's virtual-environment
    recipe, which must install nothing but what Python needs."""
    command = the_command(readme, f"that runs the example from {USER_PREFIX}",
                          lambda span: span.startswith(f"PYTHONPATH={USER_PREFIX}/"))
    out = shell(f"run the Python example from {USER_PREFIX} ({command})",
                with_server("the PYTHONPATH command", command, address), root, home, timeout=300)
    check_python_output(f"the Python example from {USER_PREFIX}", out)
    recipes = [block for block in fenced_blocks(readme, "sh") if " -m venv " in block]
    if len(recipes) != 1:
        sys.exit(f"README.md should hold exactly one virtual-environment recipe, not {len(recipes)}")
    venv = re.search(r" -m venv .*?(\$HOME/\S+)", recipes[0])
    if not venv:
        sys.exit(f"the virtual-environment recipe makes no environment below $HOME:\n{recipes[0]}")
    # The recipe makes the environment, installs into it, runs the example
    # (the line naming my_client.py) and uninstalls with the environment's list.
    lines = [line for line in recipes[0].strip().splitlines() if not line.startswith("#")]
    runs = [number for number, line in enumerate(lines) if "my_client.py" in line]
    if len(runs) != 1 or " -m venv " not in lines[0]:
        sys.exit(f"the virtual-environment recipe should make the environment, then run the example once:\n"
                 f"{recipes[0]}")
    make, setup, run, after = lines[0], lines[1:runs[0]], lines[runs[0]], lines[runs[0] + 1:]
    venv = venv.group(1).replace("$HOME", home)
    shell("the virtual-environment recipe", make, root, home)
    before = files_below(venv)
    shell("the virtual-environment recipe", "\n".join(setup), root, home)
    out = shell(f"the virtual-environment recipe ({run})", with_server("the recipe", run, address),
                root, home, timeout=300)
    check_python_output("the Python example in the virtual environment", out)
    cpp_files = [path for path in files_below(venv)
                 if "/include/trellum/" in path or "/cmake/trellum/" in path
                 or re.search(r"/lib/libtrellum[^/]*$", path)]
    if cpp_files:
        sys.exit(f"the virtual-environment recipe installed the C++ package too:\n" + "\n".join(cpp_files))
    if len(after) != 1 or "install_manifest.txt" not in after[0]:
        sys.exit(f"the virtual-environment recipe should end with its uninstall line:\n{recipes[0]}")
    shell(f"the virtual-environment recipe's uninstall ({after[0]})", after[0], root, home)
    after_uninstall = files_below(venv)
    if after_uninstall != before:
        sys.exit(f"the recipe's uninstall line ({after[0]}) left the environment changed; added:\n"
                 + "\n".join(sorted(set(after_uninstall) - set(before))) + "\nremoved:\n"
                 + "\n".join(sorted(set(before) - set(after_uninstall))))


def check_uninstall(readme, work, root, home):
    """The README's uninstall line, after the tests' own install: it removes
    every file of the user's install and nothing of the tests'."""
    match = re.search(r"\*\*Uninstall\.\*\*[^`]*`([^`]+)`", readme)
    if not match:
        sys.exit("README.md gives no uninstall command after **Uninstall.**")
    tests_prefix = os.path.join(work, "prefix")
    tests_files = files_below(tests_prefix)
    shell(f"uninstall ({match.group(1)})", match.group(1), root, home)
    left = files_below(os.path.join(home, "opt", "trellum"))
    if left:
        sys.exit(f"the README's uninstall line ({match.group(1)}) left:\n" + "\n".join(left))
    if files_below(tests_prefix) != tests_files:
        sys.exit(f"the README's uninstall line ({match.group(1)}) removed files of another prefix")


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
        # The repository's root as the README's commands see it, and a home.
        root = os.path.join(work, "root")
        consumer = os.path.join(root, "my_client")
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(root, "build"))
        os.symlink(os.path.abspath(args.build_dir), os.path.join(root, "build", "plain"))
        os.makedirs(consumer)
        os.makedirs(home)
        install = the_command(readme, f"that installs into {USER_PREFIX}",
                              lambda span: span.startswith("cmake --install") and USER_PREFIX in span)
        shell(f"the user's install ({install})", install, root, home)
        server = StandInServer(args.server, work)
        try:
            # An address nothing listens on: a socket path never bound.
            absent = f"ipc://{work}/absent"
            check_cpp(readme, args, work, consumer, server.address, absent)
            check_python(readme, args, consumer, server.address, absent)
            check_installed_python(readme, root, home, server.address)
            check_uninstall(readme, work, root, home)
        finally:
            server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("the README's C++ and Python examples ran, installed and uninstalled")


if __name__ == "__main__":
    main()
