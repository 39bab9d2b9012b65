"""Whole runs at the limits of a real machine: lines longer than a read block, a limit on the
user's processes that leaves threads unstarted, a run confined to one CPU, and limits on the
address space and the stack. Each run ends with the report or a clear failure, never a
signal."""

import errno
import os
import pwd
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import (DAY_FILE, DAY_TEXT, DEFAULT_PATH, SAMPLE_LOG, log_line, printed_body,
                      same_body, write_log)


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
    as_user = [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    folder = Path(tempfile.mkdtemp(prefix="quillmark-"))  # pytest's own folders are private
    try:
        folder.chmod(0o755)
        log = write_log(folder, SAMPLE_LOG * 500)
        log.chmod(0o644)
        readable = subprocess.run([*as_user, shutil.which("test", path=DEFAULT_PATH), "-r",
                                   str(log)], timeout=10)
        if readable.returncode != 0:
            pytest.skip(f"nobody cannot read {log}: the temporary folder (TMPDIR) is closed "
                        "to other users")
        yield prlimit, as_user, folder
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
    for limit in range(others + 2, others + len(os.sched_getaffinity(0)) + 3):
        limited = run(*args, prefix=[prlimit, f"--nproc={limit}", *as_user], HOSTNAME="web1")
        assert (limited.status, limited.stdout, limited.stderr) == (0, unlimited.stdout, b""), \
            (limit, limited)


def open_fifo_for_writing(path, process, bound=60.0):
    """Opens the writing end of the named pipe `path` once `process` has opened its reading
    end. Fails the test with the run's status and standard error when the run ends before
    that, and after `bound` seconds, far above any real run, when it never does."""
    deadline = time.monotonic() + bound
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)  # ENXIO while no one reads
        except OSError as error:
            if error.errno != errno.ENXIO:
                raise
        else:
            os.set_blocking(fd, True)
            return open(fd, "wb")
        if process.poll() is not None:
            _, stderr = process.communicate(timeout=20)
            pytest.fail(f"the run ended with status {process.returncode} before it opened its "
                        f"log; standard error: {stderr!r}")
        if time.monotonic() > deadline:
            pytest.fail(f"the run did not open its log within {bound:.0f} s")
        time.sleep(0.01)


def threads_while_reading(run, tmp_path, prefix):
    """Runs the binary on a log that arrives through a named pipe and returns the most
    threads it had while it waited for the rest of the log, and its report lines."""
    folder = tmp_path / "fifo"
    folder.mkdir()
    folder.chmod(0o755)
    os.mkfifo(folder / DAY_FILE)
    (folder / DAY_FILE).chmod(0o644)  # the run may be another user's
    process = subprocess.Popen([*prefix, run.binary, "-n", "-d", str(folder), "-D", DAY_TEXT],
                               env=run.environment(HOSTNAME="web1"), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    most = 0
    try:
        try:
            with open_fifo_for_writing(folder / DAY_FILE, process) as log:
                log.write(("\n".join(SAMPLE_LOG[:3]) + "\n").encode())
                log.flush()
                deadline = time.monotonic() + 1.0
                while time.monotonic() < deadline:
                    with open(f"/proc/{process.pid}/status") as status:
                        threads = [l for l in status if l.startswith("Threads:")]
                    most = max(most, int(threads[0].split()[1]))
                    time.sleep(0.02)
                log.write(("\n".join(SAMPLE_LOG[3:]) + "\n").encode())
        except BrokenPipeError:
            pass  # the run stopped reading its log: its status and standard error say why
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


def test_a_process_limit_one_thread_short_keeps_the_threads_that_started(run, as_nobody):
    # The threads that started stay at work: the run does not fall back to counting alone.
    prlimit, as_user, folder = as_nobody
    full, lines = threads_while_reading(run, folder, as_user)
    if full < 4:
        pytest.skip(f"the run starts {full - 1} threads here: one short leaves no pipeline")
    others = tasks_of(pwd.getpwnam("nobody").pw_uid)
    short = [prlimit, f"--nproc={others + full - 1}", *as_user]
    (folder / "fifo" / DAY_FILE).unlink()
    (folder / "fifo").rmdir()
    most, same_lines = threads_while_reading(run, folder, short)
    assert (most, same_lines) == (full - 1, lines)


# -- limits on memory --------------------------------------------------------------------

KIB = 1024


@pytest.fixture(scope="session")
def prlimit():
    """prlimit, to run the binary under a limit on its resources."""
    path = shutil.which("prlimit", path=DEFAULT_PATH)
    if path is None:
        pytest.skip("prlimit is not installed")
    return path


@pytest.fixture(scope="session")
def address_limits(quillmark_bin, prlimit):
    """prlimit, to run the binary under a limit on its address space (ulimit -v); skips for
    a sanitizer build, whose shadow memory takes terabytes of address space."""
    if b"__asan_init" in Path(quillmark_bin).read_bytes():
        pytest.skip("a sanitizer build cannot run under a limit on its address space")
    return prlimit


def smallest(works, low, high, step=2048):
    """The smallest limit in KiB, to within `step`, between `low` and `high` under which
    works(limit) holds, taking more to be never worse."""
    assert works(high), f"no run works even under {high} KiB"
    while high - low > step:
        middle = (low + high) // 2
        if works(middle):
            high = middle
        else:
            low = middle
    return high


@pytest.fixture(scope="module")
def many_pairs(tmp_path_factory):
    """A log of 200,000 distinct pairs, every entry a 503, and an empty log, in two folders."""
    folder = tmp_path_factory.mktemp("pairs")
    line = ("Feb 22 10:00:00 lb1 haproxy[1]: 10.0.0.1:5 [22/Feb/2022:10:00:00.123] fe b{}/s "
            "0/0/1/20/21 503 212 - - ---- 3/3/0/0/0 0/0 \"GET /p{} HTTP/1.1\"\n")
    text = "".join(line.format(i % 97, i) for i in range(200000))
    (folder / DAY_FILE).write_text(text)
    empty = tmp_path_factory.mktemp("empty")
    (empty / DAY_FILE).write_bytes(b"")
    return folder, empty


def run_limited(run, folder, kib, prlimit, cpus=None):
    """A --noemail run of `folder` with at most `kib` KiB of address space, on the first
    `cpus` CPUs this process may use (all of them when None)."""
    prefix = [prlimit, f"--as={kib * KIB}"]
    if cpus is not None:
        allowed = sorted(os.sched_getaffinity(0))[:cpus]
        prefix += [shutil.which("taskset", path=DEFAULT_PATH), "-c",
                   ",".join(map(str, allowed))]
    return run("-n", "-d", str(folder), "-D", DAY_TEXT, prefix=prefix, HOSTNAME="web1")


def starting_limit(run, empty, prlimit):
    """The least address space under which the binary runs at all (loads its libraries,
    reads an empty log)."""
    return smallest(lambda kib: run_limited(run, empty, kib, prlimit).status == 0,
                    4096, 1 << 20)


def assert_report_or_out_of_memory(result, report):
    if result.status == 0:
        assert (result.stdout, result.stderr) == (report, b""), result
    else:
        result.assert_failure_report()
        assert result.err.endswith("  caused by: out of memory\n"), result.err


def test_memory_that_runs_out_ends_in_a_clear_failure(run, many_pairs, address_limits):
    # From the least address space the run needs to start up to what the whole count needs,
    # on every CPU: each run prints the report or says that memory ran out, with status 1.
    folder, empty = many_pairs
    report = run_limited(run, folder, 1 << 22, address_limits).stdout
    low = starting_limit(run, empty, address_limits)
    high = smallest(lambda kib: run_limited(run, folder, kib, address_limits).status == 0,
                    low, 1 << 22)
    outcomes = set()
    for kib in range(low, high + 16 * KIB, max((high - low) // 40, 256)):
        for _ in range(2):
            result = run_limited(run, folder, kib, address_limits)
            assert_report_or_out_of_memory(result, report)
            outcomes.add(result.status)
    assert outcomes == {0, 1}


def test_a_line_that_never_ends_runs_out_of_memory(run, tmp_path, address_limits):
    # The log is /dev/zero: one line that grows until memory runs out.
    folder = tmp_path / "zero"
    folder.mkdir()
    (folder / DAY_FILE).symlink_to("/dev/zero")
    result = run_limited(run, folder, 1 << 19, address_limits)
    result.assert_failure_report()
    assert result.err.endswith("  caused by: out of memory\n"), result.err


def test_enough_address_space_for_one_cpu_is_enough_for_all(run, many_pairs, address_limits):
    # What one CPU needs, plus a quarter or 64 MiB (whichever is more), is enough whatever
    # the number of CPUs: threads must not take much more address space than they use.
    folder, _ = many_pairs
    report = run_limited(run, folder, 1 << 22, address_limits).stdout
    one_cpu = smallest(lambda kib: run_limited(run, folder, kib, address_limits, 1).status == 0,
                       4096, 1 << 22)
    allowance = max(one_cpu * 5 // 4, one_cpu + 64 * KIB)
    cpus = len(os.sched_getaffinity(0))
    for count in sorted({2, 3, 4, cpus} & set(range(2, cpus + 1))):
        for _ in range(3):
            result = run_limited(run, folder, allowance, address_limits, count)
            assert (result.status, result.stdout) == (0, report), \
                (count, one_cpu, allowance, result)


def test_a_small_stack_gives_the_report(run, logdir, smtp_server, prlimit):
    # ulimit -s 64: the main thread's stack, and the stack that threads get by default.
    small = [prlimit, f"--stack={64 * KIB}"]
    printed = run("-n", "-d", str(logdir), "-D", DAY_TEXT, HOSTNAME="web1")
    assert printed.status == 0, printed
    taskset = shutil.which("taskset", path=DEFAULT_PATH)
    one_cpu = [taskset, "-c", str(min(os.sched_getaffinity(0)))] if taskset else []
    for cpus in ([], one_cpu):
        result = run("-n", "-d", str(logdir), "-D", DAY_TEXT, prefix=[*small, *cpus],
                     HOSTNAME="web1")
        assert (result.status, result.stdout, result.stderr) == (0, printed.stdout, b""), result
    server = smtp_server()
    result = run("-d", str(logdir), "-D", DAY_TEXT, "-H", server.host, "-p", str(server.port),
                 "-e", "ops@example.com", prefix=small, HOSTNAME="web1")
    assert (result.status, result.stderr) == (0, b""), result
    assert len(server.deliveries) == 1
    assert same_body(server.deliveries[0].body, printed_body(printed.stdout))
