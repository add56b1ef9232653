import contextlib
import gc
import inspect
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import threading
import time

import pytest

_helper_dir = os.environ.get("TAVRIN_TEST_HELPER_DIR")
if _helper_dir:
    sys.path.insert(0, _helper_dir)

# scripts/test.sh quiets the log of this process (TAVRIN_LOG_LEVEL=warn): devices that a test
# leaves to pytest are freed after its output capture has ended, and the motors are stopped
# again at exit, so their info lines would land between the test results. Child processes
# start with the programs' default, since tests read their log lines.
_run_log_level = os.environ.pop("TAVRIN_LOG_LEVEL", None)


def pytest_configure(config):
    if _run_log_level:
        import tavrin.foundation as foundation

        foundation.set_log_level(_run_log_level)

FORWARD, REVERSE, OFF = 2, 1, 0

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


@pytest.fixture(autouse=True)
def release_devices():
    """Frees the devices a test left in reference cycles (tracebacks), so ports do not leak."""
    yield
    gc.collect()


@pytest.fixture(scope="session")
def mock():
    """The test-only view of the process's mock platform (built by scripts/test.sh)."""
    import tavrin.hal  # noqa: F401  (loads the package's core library first)

    try:
        import _tavrin_testing
    except ImportError:
        pytest.skip("the test helper module is built by scripts/test.sh")
    return _tavrin_testing


@pytest.fixture
def logs():
    """Captures log records as (level, source, text) tuples while the test runs, at the
    programs' default threshold (info) whatever the test run's threshold."""
    import tavrin.foundation as foundation

    run_level = foundation.get_log_level()
    foundation.set_log_level("info")
    foundation.start_log_capture()
    yield foundation.captured_logs
    foundation.stop_log_capture()
    foundation.clear_log_capture()
    foundation.set_log_level(run_level)


def readme_snippet(heading, which=0):
    """The Python snippet under the README's heading `### <heading>`: its first one, or the one
    `which` counts from 0."""
    section = re.search(rf"^### {re.escape(heading)}\n(.*?)(?=^#)", README.read_text(encoding="utf-8"), re.S | re.M)
    snippets = re.findall(r"^```python\n(.*?)^```", section.group(1) if section else "", re.S | re.M)
    assert len(snippets) > which, f"README.md has no Python snippet {which} under its heading {heading!r}"
    return snippets[which]


def run_python(code, timeout=30, **kwargs):
    """Runs a Python snippet in a fresh interpreter and returns the completed process."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, **kwargs)


def run_python_bound_by_permissions(code, timeout=30, **kwargs):
    """run_python in a process that file permissions bind, as they bind a robot's ordinary
    user. Root passes them by its capabilities: a root run drops them all (util-linux
    setpriv) and stays user 0, so it may write only what grants its owner write access."""
    if os.geteuid() != 0:
        return run_python(code, timeout=timeout, **kwargs)
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("running as root, and setpriv (util-linux) is missing to drop root's capabilities")
    return subprocess.run([setpriv, "--bounding-set=-all", "--inh-caps=-all", "--", sys.executable, "-c",
                           textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout, **kwargs)


# A command that runs the command line appended to it without /proc (in a mount namespace of
# its own, /proc unmounted), or None where that cannot be done: it needs root and unshare.
def _without_proc():
    command = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", 'umount -l /proc && exec "$0" "$@"']
    try:
        works = os.geteuid() == 0 and subprocess.run([*command, "true"], capture_output=True,
                                                     timeout=10).returncode == 0
    except (OSError, subprocess.SubprocessError):
        works = False
    return command if works else None


WITHOUT_PROC = _without_proc()


@pytest.fixture(scope="session")
def widen_looks(tmp_path_factory):
    """tests/helper/widen_looks.c, built to preload into a test's program."""
    return preload_library(tmp_path_factory.mktemp("preload"), "widen_looks.c")


def c_compiler():
    compiler = shutil.which(sysconfig.get_config_var("CC").split()[0]) or shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler to build the test's helper program")
    return compiler


# Program code (with os and resource imported): takes every descriptor the process may open.
NO_FREE_DESCRIPTOR = """
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
held = []
try:
    while True:
        held.append(os.open(os.devnull, os.O_RDONLY))
except OSError:
    pass
"""


def preload_library(directory, source):
    """Builds tests/helper/<source> into a library to preload into a test's program."""
    library = directory / (pathlib.Path(source).stem + ".so")
    subprocess.run([c_compiler(), "-shared", "-fPIC", "-o", str(library),
                    os.path.join(os.path.dirname(__file__), "helper", source), "-ldl"], check=True, capture_output=True)
    return library


# Program code that puts the program at real-time priority (first in, first out): it runs the
# moment it is ready, ahead of every ordinary process, busy loops on its cores included. The
# tests' readers that must free room within the library's moment (a stop's line on a signal
# waits 50 ms for room, 100 ms with a count before it) run so; the programs under test never
# do, and a reader so started forks nothing.
IN_REAL_TIME = "import os\nos.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))\n"

# Whether these tests may start such a reader (root may, unless its control group grants no
# real-time time): the tests that need one are skipped where it may not.
REAL_TIME = subprocess.run([sys.executable, "-c", IN_REAL_TIME], capture_output=True, timeout=30).returncode == 0
needs_real_time = pytest.mark.skipif(
    not REAL_TIME, reason="the test's reader cannot take real-time priority (SCHED_FIFO) here: an ordinary one "
                          "on a busy core could miss the library's moment and lose a line for the test's own slowness")


def fill_pipe(fd):
    """Fills the pipe `fd` to the last byte (its reader does not read), leaving it non-blocking."""
    os.set_blocking(fd, False)
    for size in (4096, 1):
        try:
            while True:
                os.write(fd, b"x" * size)
        except BlockingIOError:
            pass


def fill_stderr():
    fill_pipe(2)
    os.set_blocking(2, True)


# Program code: the two functions above; fill_stderr() fills the process's standard error to the
# last byte (its reader does not read).
FILL_STDERR = "\n" + inspect.getsource(fill_pipe) + "\n" + inspect.getsource(fill_stderr)


def take_two_pages(proc):
    """For a program that filled its standard error with fill_stderr(), said "full" and waits for
    a line on its standard input: reads two pages of its standard error (room for part of a long
    line, not all of it) and lets it go on."""
    assert proc.stdout.readline() == b"full\n"
    taken = 0
    while taken < 8192:
        taken += len(os.read(proc.stderr.fileno(), 8192 - taken))
    proc.stdin.write(b"\n")
    proc.stdin.flush()


@contextlib.contextmanager
def piped_program(code, timeout=30, command=()):
    """Runs a Python program (its command line appended to `command`) with its three standard
    streams piped to the test; kills it after `timeout` seconds if it is still running, and in
    any case at the end."""
    proc = subprocess.Popen([*command, sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    give_up = threading.Timer(timeout, proc.kill)
    give_up.start()
    try:
        yield proc
    finally:
        give_up.cancel()
        proc.kill()
        proc.wait()
        for end in (proc.stdin, proc.stdout, proc.stderr):
            end.close()


def start_draining(source, err, until=lambda text: True, chunk=65536, pause=0):
    """Reads `source` into the bytearray `err` on a daemon thread, `chunk` bytes at a time and
    `pause` seconds apart, to its end or until the other side of a terminal is gone. Returns the
    thread and an event set once until(err) holds."""
    seen = threading.Event()

    def drain():
        while True:
            try:
                taken = os.read(source, chunk)
            except OSError:  # a terminal whose other side is gone
                return
            if not taken:
                return
            err.extend(taken)
            if until(err):
                seen.set()
            time.sleep(pause)

    thread = threading.Thread(target=drain, daemon=True)
    thread.start()
    return thread, seen


def wait_until(condition, timeout=10):
    """Waits until condition() holds, `timeout` seconds at most. Returns whether it held."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def threads(pid="self"):
    """How many threads process `pid` has (a thread-group leader that ended counts until the
    process ends)."""
    return len(os.listdir(f"/proc/{pid}/task"))


# Program code: the two functions above, for a program to wait for a condition of its own.
WAITING = "import os, time\n" + inspect.getsource(wait_until) + inspect.getsource(threads)


def waits_for_room(pid, stream):
    """Whether process `pid` waits for room on the pipe `stream` (its inode): the library's own
    handle of it is open, or a thread blocks in a call on descriptor 2 (the writer thread's
    write)."""
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                if int(fd) > 2 and os.stat(f"/proc/{pid}/fd/{fd}").st_ino == stream:
                    return True
        for thread in os.listdir(f"/proc/{pid}/task"):
            with contextlib.suppress(OSError), open(f"/proc/{pid}/task/{thread}/syscall") as call:
                if call.read().split()[1:2] == ["0x2"]:
                    return True
    except OSError:  # the process has ended
        pass
    return False
