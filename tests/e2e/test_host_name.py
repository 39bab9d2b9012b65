"""Whole runs on a machine whose own name does not resolve, as in a container with no hosts
line for it. Each run gets mount and UTS namespaces of its own, a host name of the test's, and
the test's hosts file, resolv.conf and nsswitch.conf bind-mounted over the real ones; the SMTP
server stays in the test's process, reached over the shared loopback. With HOSTNAME set a send
must not need the local name to resolve; without HOSTNAME the run does need it, and says so."""

import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import DAY_TEXT, DEFAULT_PATH

RECIPIENT = "ops@example.com"

# sh -c: $1 the host name, then source and target of each bind mount up to "--", then the
# command. hostname(1) refuses names that are not DNS names, so the kernel is told directly.
SETUP = """
name=$1; shift
while [ "$1" != -- ]; do mount --bind "$1" "$2" || exit 125; shift 2; done
shift
printf %s "$name" > /proc/sys/kernel/hostname || exit 125
exec "$@"
"""

LOOPBACK_HOSTS = ["127.0.0.1 localhost", "::1 localhost ip6-localhost ip6-loopback"]
# Nothing listens on 127.0.0.1 port 53, so a DNS look-up is refused at once.
NO_NAME_SERVER = "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n"


def hosts_only_nsswitch():
    """/etc/nsswitch.conf with its hosts line made "files dns", so that no module such as
    myhostname or resolve answers for the machine's own name; None when there is none (glibc
    then asks DNS and the hosts file only)."""
    try:
        with open("/etc/nsswitch.conf") as f:
            lines = [l for l in f.read().splitlines() if not re.match(r"\s*hosts\s*:", l)]
    except FileNotFoundError:
        return None
    return "\n".join(lines + ["hosts: files dns"]) + "\n"


@pytest.fixture(scope="session")
def unshare():
    if os.geteuid() != 0:
        pytest.skip("needs root: bind mounts and a host name of its own")
    path = shutil.which("unshare", path=DEFAULT_PATH)
    if path is None:
        pytest.skip("unshare is not installed")
    return path


@pytest.fixture
def unresolved_host(unshare, tmp_path):
    """unresolved_host(name, hosts=()) -> a command prefix that runs the binary on a machine
    called `name` whose hosts file holds only the loopback lines and `hosts`, and where DNS
    answers nothing. Skips when the namespaces cannot be set up."""

    def prefix(name, hosts=()):
        folder = Path(tempfile.mkdtemp(prefix="etc", dir=tmp_path))
        files = {"hosts": "\n".join([*LOOPBACK_HOSTS, *hosts]) + "\n",
                 "resolv.conf": NO_NAME_SERVER, "nsswitch.conf": hosts_only_nsswitch()}
        mounts = []
        for file_name, text in files.items():
            if text is None:
                continue
            (folder / file_name).write_text(text)
            mounts += [str(folder / file_name), "/etc/" + file_name]
        command = [unshare, "-m", "-u", "/bin/sh", "-c", SETUP, "sh", name, *mounts, "--"]
        probe = subprocess.run([*command, "cat", "/proc/sys/kernel/hostname"],
                               env={"PATH": DEFAULT_PATH}, capture_output=True, timeout=10)
        if probe.returncode != 0 or probe.stdout.decode(errors="replace").strip() != name:
            pytest.skip("cannot run in mount and UTS namespaces of its own here: "
                        + probe.stderr.decode(errors="replace"))
        return command

    return prefix


def resolves(prefix, name):
    found = subprocess.run([*prefix, "getent", "ahosts", name], env={"PATH": DEFAULT_PATH},
                           capture_output=True, timeout=10)
    return found.returncode == 0


def message_id_domain(message):
    message_id = message["Message-ID"]
    assert message_id.startswith("<") and message_id.endswith(">"), message_id
    return message_id[1:-1].rpartition("@")[2]


@pytest.mark.parametrize("name, hosts, mail_name", [
    ("qm-box", [], "qm-box"),
    ("qm-box", ["127.0.1.1 qm-box.example.test qm-box"], "qm-box.example.test"),
    ("qm-box", ["127.0.1.1 qm_box.example.test qm-box"], "qm-box"),
    ("qm_box", [], "localhost"),
    ("q" * 64, [], "localhost"),  # one label longer than DNS allows
], ids=["unresolved", "canonical", "canonical-not-dns", "bare-not-dns", "label-too-long"])
def test_send_names_the_host_whether_or_not_its_name_resolves(
        run, unresolved_host, smtp_server, logdir, name, hosts, mail_name):
    prefix = unresolved_host(name, hosts)
    assert resolves(prefix, name) == bool(hosts), "the run's resolver is not as set up"
    server = smtp_server()
    result = run("-d", str(logdir), "-D", DAY_TEXT, "-H", server.host, "-p", str(server.port),
                 "-e", RECIPIENT, prefix=prefix, HOSTNAME="web1")
    assert (result.status, result.stdout, result.stderr) == (0, b"", b""), result
    [delivery] = server.deliveries
    assert delivery.rcpt_tos == [RECIPIENT]
    assert delivery.greeting_name == mail_name
    assert message_id_domain(delivery.message) == mail_name


@pytest.mark.parametrize("hostname", [None, "web=1"])  # unset, and set with "=" (counts as unset)
def test_without_hostname_a_local_name_that_does_not_resolve_fails_the_run(
        run, unresolved_host, logdir, hostname):
    prefix = unresolved_host("qm-box")
    result = run("-n", "-d", str(logdir), "-D", DAY_TEXT, prefix=prefix, HOSTNAME=hostname)
    result.assert_failure_report()
    lines = result.err.split("\n")
    assert lines[:2] == ["quillmark: HOSTNAME is not set and the local host name cannot be used",
                         '  caused by: the local host name "qm-box" does not resolve'], result.err
    assert len(lines) == 4, result.err  # and the resolver's reason


def test_the_example_script_prints_the_report_where_the_own_name_does_not_resolve(
        run, unresolved_host, tmp_path, quillmark_bin):
    """scripts/run-example as it stands, run with no HOSTNAME in its environment on a machine
    whose name does not resolve. Its set-up steps are stubbed out (nothing is installed or
    built) and its binary is the one under test, in a copy of the tree's layout."""
    repo = Path(__file__).resolve().parents[2]
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    shutil.copy2(repo / "scripts" / "run-example", tree / "scripts")
    shutil.copytree(repo / "examples", tree / "examples")
    (tree / "build").mkdir()
    (tree / "build" / "quillmark").symlink_to(quillmark_bin)
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for stub in (tree / "scripts" / "install-deps", stubs / "cmake"):
        stub.write_text("#!/bin/sh\nexit 0\n")
        stub.chmod(0o755)

    prefix = unresolved_host("qm-box")
    assert not resolves(prefix, "qm-box"), "the run's resolver is not as set up"
    done = subprocess.run([*prefix, str(tree / "scripts" / "run-example")],
                          env={"PATH": f"{stubs}:{DEFAULT_PATH}"}, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    day = (repo / "examples" / "DAY").read_text().strip()
    expected = run("--noemail", "--dir", str(repo / "examples"), "--date", day,
                   "--customer", "example", HOSTNAME="qm-box")
    assert expected.status == 0 and b"qm-box" in expected.stdout, expected
    assert (done.returncode, done.stdout, done.stderr) == (0, expected.stdout, b""), done
