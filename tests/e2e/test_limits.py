"""Whole runs at the limits of a real machine: lines longer than a read block, a limit on the
user's processes that leaves threads unstarted, and a run confined to one CPU."""

import os
import pwd
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import (DAY_FILE, DAY_TEXT, DEFAULT_PATH, SAMPLE_LOG, log_line, printed_body,
                      write_log)


def printed_lines(stdout):
    """The report lines of a --noemail output."""
    lines = printed_body(stdout).split("\n", 2)[2]
    return lines.split("\n") if lines else []


def test_lines_longer_than_a_read_block(run, logdir):
    # The start of the second long line stays behind when the first one ends.
    write_log(logdir, [b"x" * 1100000, b"y" * 1000000])
    result = run("-n", "-d", str(logdir), "-D", DAY_TEXT, HOSTNAME="web1")
    assert (result.status, result.stderr) == (0, b""), result
    assert printed_lines(result.stdout) == []
    long_a, long_b = "/" + "a" * (1536 << 10), "/" + "b" * (1 << 20)
    write_log(logdir, [log_line(url="web/web1", target=long_a),
                       log_line(url="web/web2", target=long_b + "?q=1", status="500")])
    result = run("-n", "-d", str(logdir), "-D", DAY_TEXT, HOSTNAME="web1")
    assert (result.status, result.stderr) == (0, b""), result
    assert printed_lines(result.stdout) == [f"1/1 (100%) url: web/web1 backend: {long_a}",
                                            f"1/1 (100%) url: web/web2 backend: {long_b}"]


@pytest.fixture
def as_nobody():
    """prlimit, a command prefix that runs a program as the user nobody, and a log directory
    that nobody may read."""
    setpriv = shutil.which("setpriv", path=DEFAULT_PATH)
    prlimit = shutil.which("prlimit", path=DEFAULT_PATH)
    if os.geteuid() != 0 or setpriv is None or prlimit is None:
        pytest.skip("needs root, setpriv and prlimit to run as nobody under a process limit")
    folder = Path(tempfile.mkdtemp(prefix="quillmark-"))  # pytest's own folders are private
    try:
        folder.chmod(0o755)
        write_log(folder, SAMPLE_LOG * 500).chmod(0o644)
        yield prlimit, [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"], folder
    finally:
        shutil.rmtree(folder)


def tasks_of(uid):
    """The threads of every process of user `uid` on the machine now."""
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/status") as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
        except OSError:
            continue  # it ended meanwhile
        if int(fields["Uid"].split()[0]) == uid:
            count += int(fields["Threads"])
    return count


def test_a_limit_on_processes_leaves_the_report_unchanged(run, as_nobody):
    # Each limit lets the run start fewer of its threads; one process is the run itself and
    # one more is needed for the env program it starts.
    prlimit, as_user, folder = as_nobody
    args = ("-n", "-d", str(folder), "-D", DAY_TEXT)
    unlimited = run(*args, prefix=as_user, HOSTNAME="web1")
    assert (unlimited.status, unlimited.stderr) == (0, b""), unlimited
    assert len(printed_lines(unlimited.stdout)) == 2
    others = tasks_of(pwd.getpwnam("nobody").pw_uid)  # count against the limit too
    for limit in range(others + 2, others + (os.cpu_count() or 1) + 3):
        limited = run(*args, prefix=[prlimit, f"--nproc={limit}", *as_user], HOSTNAME="web1")
        assert (limited.status, limited.stdout, limited.stderr) == (0, unlimited.stdout, b""), \
            (limit, limited)


def threads_while_reading(run, tmp_path, prefix):
    """Runs the binary on a log that arrives through a named pipe and returns the most
    threads it had while it waited for the rest of the log, and its report lines."""
    folder = tmp_path / "fifo"
    folder.mkdir()
    os.mkfifo(folder / DAY_FILE)
    process = subprocess.Popen([*prefix, run.binary, "-n", "-d", str(folder), "-D", DAY_TEXT],
                               env=run.environment(HOSTNAME="web1"), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    most = 0
    try:
        with open(folder / DAY_FILE, "wb") as log:  # opens once the run opens its end
            log.write(("\n".join(SAMPLE_LOG[:3]) + "\n").encode())
            log.flush()
            deadline = time.monotonic() + 1.0
            while time.monotonic() < deadline:
                with open(f"/proc/{process.pid}/status") as status:
                    threads = [l for l in status if l.startswith("Threads:")]
                most = max(most, int(threads[0].split()[1]))
                time.sleep(0.02)
            log.write(("\n".join(SAMPLE_LOG[3:]) + "\n").encode())
        stdout, stderr = process.communicate(timeout=20)
    finally:
        process.kill()
        process.wait()
    assert (process.returncode, stderr) == (0, b""), stderr
    return most, printed_lines(stdout)


def test_one_allowed_cpu_gets_one_thread(run, tmp_path):
    taskset = shutil.which("taskset", path=DEFAULT_PATH)
    if taskset is None:
        pytest.skip("taskset is not installed")
    cpu = min(os.sched_getaffinity(0))
    most, lines = threads_while_reading(run, tmp_path, [taskset, "-c", str(cpu)])
    assert most == 1
    assert len(lines) == 2
    if len(os.sched_getaffinity(0)) >= 2:
        # The same run on every CPU allowed: the count above is not blind to threads.
        (tmp_path / "fifo" / DAY_FILE).unlink()
        (tmp_path / "fifo").rmdir()
        most, same_lines = threads_while_reading(run, tmp_path, [])
        assert most > 1 and same_lines == lines
