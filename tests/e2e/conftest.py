"""Fixtures for whole runs of the quillmark binary.

- `run`: runs the binary (QUILLMARK_BIN) with an environment built from nothing, so each test
  says exactly which of PATH, HOSTNAME, LOGDIR and MAILTO the run sees;
- `logdir`: a log directory holding the sample log of 22/Feb/2022, in the file named for that
  day (haproxy.log-20220223); `log_line` and `write_log` make other logs;
- `smtp_server`: a real SMTP server (aiosmtpd) on 127.0.0.1 that keeps every message in a
  Maildir and records its envelope, raw bytes and the name the client greeted with; it can
  offer STARTTLS and AUTH;
- `smtp_peer`: the scripted, misbehaving peer of smtp_peer.py;
- `closed_port`, `no_network`: a port that refuses connections, and a command prefix that runs
  the binary where no packet can leave the host (for name look-ups that must fail).

Tests import the helpers below (`from conftest import ...`).
"""

import datetime
import email
import email.policy
import mailbox
import os
import shutil
import socket
import ssl
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from smtp_peer import SmtpPeer

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
DEFAULT_PATH = "/usr/bin:/bin"


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "slow: waits for the binary's 30 s SMTP reply time-out (deselect: -m 'not slow')")
    if not config.pluginmanager.hasplugin("timeout"):
        raise pytest.UsageError(
            "pytest-timeout is missing (Debian's python3-pytest-timeout, which "
            "scripts/install-deps installs): without it a test that hangs hangs the suite")
    binary = os.environ.get("QUILLMARK_BIN")
    if not binary or not os.access(binary, os.X_OK):
        raise pytest.UsageError(
            f"QUILLMARK_BIN={binary or '(unset)'} does not name an executable: point it at the "
            "quillmark binary to test, e.g. QUILLMARK_BIN=$PWD/build/quillmark "
            "/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e")


# -- days and log files -------------------------------------------------------------------

def day_text(day):
    """The day as a log writes it: "22/Feb/2022"."""
    return f"{day.day:02d}/{MONTHS[day.month - 1]}/{day.year:04d}"


def utc_today():
    return datetime.datetime.now(datetime.timezone.utc).date()


def log_file_name(day, today=None):
    """The log file that holds `day`: "haproxy.log" for today, else named for the day after."""
    if day == (today or utc_today()):
        return "haproxy.log"
    return "haproxy.log-" + (day + datetime.timedelta(days=1)).strftime("%Y%m%d")


DAY = datetime.date(2022, 2, 22)
DAY_TEXT = "22/Feb/2022"
DAY_FILE = "haproxy.log-20220223"


def log_line(day=DAY_TEXT, url="web/web1", status="503", target="/api/items?id=7"):
    """One Haproxy HTTP log line as syslog writes it (str, or bytes when `target` is bytes)."""
    head = (f"Feb 22 10:00:00 lb1 haproxy[1234]: 10.0.0.1:51234 [{day}:10:00:00.123] fe-main "
            f"{url} 0/0/1/20/21 {status} 212 - - ---- 3/3/0/0/0 0/0 \"GET ")
    if isinstance(target, bytes):
        return head.encode() + target + b' HTTP/1.1"'
    return head + target + ' HTTP/1.1"'


def write_log(directory, lines, name=DAY_FILE):
    """Writes `lines` (str or bytes), each with a line feed, to directory/name."""
    data = b"".join((l if isinstance(l, bytes) else l.encode("utf-8")) + b"\n" for l in lines)
    path = Path(directory) / name
    path.write_bytes(data)
    return path


# The sample log of DAY and the report lines it gives.
SAMPLE_LOG = [
    log_line(status="503"),
    log_line(status="200", target="/api/items"),
    log_line(status="502", target="/api/items?page=2"),
    log_line(url="web/web2", status="500", target="/login"),
    log_line(url="web/web2", status="200", target="/"),
    log_line(day="21/Feb/2022", status="503"),  # another day: not counted
    "Feb 22 10:00:01 lb1 haproxy[1234]: Proxy fe-main started.",  # not a request line
]
SAMPLE_REPORT = [
    "2/3 (66%) url: web/web1 backend: /api/items",
    "1/1 (100%) url: web/web2 backend: /login",
]


# -- the texts of a report -----------------------------------------------------------------

def _names(customer, hostname):
    return (f"{customer} " if customer is not None else "") + f"{hostname} "


def report_subject(day=DAY_TEXT, customer=None, hostname="web1"):
    return _names(customer, hostname) + "Haproxy 5xx error counts for " + day


def report_body(lines=SAMPLE_REPORT, day=DAY_TEXT, customer=None, hostname="web1"):
    return (_names(customer, hostname) + "Haproxy 5xx errors for each backend on " + day
            + ":\nerror_count/total_responses (error_percentage)\n" + "\n".join(lines))


def printed_report(subject, body):
    """What --noemail writes on standard output."""
    return ("Subject: " + subject + "\nBody:\n" + body + "\n").encode("utf-8")


def printed_body(stdout):
    """The body of a --noemail output, as text."""
    text = stdout.decode("utf-8")
    head, sep, rest = text.partition("\nBody:\n")
    assert head.startswith("Subject: ") and sep and rest.endswith("\n"), text
    return rest[:-1]


def same_body(mailed, printed):
    """The mailed body is the printed one; a message may add one line break at its end."""
    return mailed in (printed, printed + "\n")


# -- running the binary --------------------------------------------------------------------

@dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes
    elapsed: float

    @property
    def err(self):
        return self.stderr.decode("utf-8", "replace")

    def assert_failure_report(self):
        """Status 1, nothing on standard output, and a report in the failure report's form."""
        assert self.status == 1, self
        assert self.stdout == b"", self
        lines = self.err.split("\n")
        assert lines[-1] == "" and lines[0].startswith("quillmark: "), self.err
        assert all(l.startswith("  caused by: ") for l in lines[1:-1]), self.err


class Runner:
    """Runs the binary: arguments, then the environment variables the run is to see.

    The environment starts empty. PATH is DEFAULT_PATH unless given (None leaves it unset);
    HOSTNAME, LOGDIR and MAILTO are set only when given (an empty text is set, None is not);
    `env` adds any other variable.
    """

    def __init__(self, binary, cwd):
        self.binary = binary
        self.cwd = cwd

    def __call__(self, *args, timeout=20, stdout=subprocess.PIPE, cwd=None, prefix=(),
                 **variables):
        started = time.monotonic()
        done = subprocess.run([*prefix, self.binary, *args], env=self.environment(**variables),
                              stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                              cwd=cwd or self.cwd, timeout=timeout)
        return Result(done.returncode, done.stdout or b"", done.stderr,
                      time.monotonic() - started)

    def start(self, *args, **variables):
        """Starts a run in the background (stdout and stderr piped); for runs that wait."""
        return subprocess.Popen([self.binary, *args], env=self.environment(**variables),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.cwd)

    @staticmethod
    def environment(PATH=DEFAULT_PATH, HOSTNAME=None, LOGDIR=None, MAILTO=None, env=None):
        environment = dict(env or {})
        for name, value in (("PATH", PATH), ("HOSTNAME", HOSTNAME), ("LOGDIR", LOGDIR),
                            ("MAILTO", MAILTO)):
            if value is not None:
                environment[name] = value
        return environment


@pytest.fixture(scope="session")
def quillmark_bin():
    return os.path.abspath(os.environ["QUILLMARK_BIN"])


@pytest.fixture
def workdir(tmp_path):
    """The working directory of the run: empty, so "./" holds no log."""
    path = tmp_path / "cwd"
    path.mkdir()
    return path


@pytest.fixture
def run(quillmark_bin, workdir):
    return Runner(quillmark_bin, workdir)


@pytest.fixture
def logdir(tmp_path):
    """A log directory with the sample log of 22/Feb/2022."""
    path = tmp_path / "logs"
    path.mkdir()
    write_log(path, SAMPLE_LOG)
    return path


# -- name look-ups that never leave the host -------------------------------------------------

@pytest.fixture(scope="session")
def no_network():
    """A command prefix that runs a program in a network namespace of its own, with no
    interface up: a name the hosts file does not know fails without a packet leaving."""
    unshare = shutil.which("unshare", path=DEFAULT_PATH)
    if unshare is None:
        pytest.skip("unshare is not installed: cannot keep a failing name look-up off the network")
    probe = subprocess.run([unshare, "-n", "true"], capture_output=True, timeout=10)
    if probe.returncode != 0:
        pytest.skip("unshare -n does not work here: " + probe.stderr.decode(errors="replace"))
    return [unshare, "-n"]


def resolves_locally(name, no_network):
    """True when `name` resolves without the network (in the hosts file, in practice)."""
    found = subprocess.run([*no_network, "getent", "ahosts", name], capture_output=True,
                           timeout=10)
    return found.returncode == 0


# -- a real SMTP server ----------------------------------------------------------------------

@dataclass
class Delivery:
    """One message the server took: its envelope, raw bytes and how the session stood."""
    mail_from: str
    rcpt_tos: list
    raw: bytes
    tls: bool
    authenticated: bool
    greeting_name: str  # the name given with EHLO (or HELO)

    @property
    def message(self):
        return email.message_from_bytes(self.raw, policy=email.policy.default)

    @property
    def body(self):
        """The decoded body text, line breaks as "\\n"."""
        return self.message.get_content().replace("\r\n", "\n")


class RecordingHandler:
    """Keeps every message in a Maildir and records what came with it."""

    def __init__(self, maildir):
        self.maildir = mailbox.Maildir(maildir, create=True)
        self.deliveries = []
        self.auth_attempts = []

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content
        self.maildir.add(raw)
        self.deliveries.append(Delivery(envelope.mail_from, list(envelope.rcpt_tos), raw,
                                        session.ssl is not None, bool(session.authenticated),
                                        session.host_name))
        return "250 2.0.0 stored"

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        from aiosmtpd.smtp import AuthResult
        self.auth_attempts.append(mechanism)
        return AuthResult(success=True)


@dataclass
class SmtpServer:
    host: str
    port: int
    handler: RecordingHandler
    controller: object = field(repr=False)

    @property
    def deliveries(self):
        return self.handler.deliveries

    def stored(self):
        """The messages as the Maildir holds them, read back."""
        return [email.message_from_bytes(m.as_bytes(), policy=email.policy.default)
                for m in self.handler.maildir]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def tls_context(tmp_path_factory):
    """A server TLS context with a self-signed certificate made by openssl."""
    openssl = shutil.which("openssl")
    if openssl is None:
        pytest.skip("openssl is not installed: cannot make a certificate for STARTTLS")
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


@pytest.fixture
def smtp_server(tmp_path, request):
    """Starts a real SMTP server: smtp_server(starttls=False, auth=False)."""
    from aiosmtpd.controller import Controller

    started = []

    def start(starttls=False, auth=False):
        handler = RecordingHandler(tmp_path / f"maildir{len(started)}")
        params = {}
        if starttls:
            params["tls_context"] = request.getfixturevalue("tls_context")
        if auth:
            params.update(authenticator=handler.authenticate, auth_require_tls=False)
        controller = Controller(handler, hostname="127.0.0.1", port=free_port(), **params)
        controller.start()
        started.append(controller)
        return SmtpServer("127.0.0.1", controller.port, handler, controller)

    yield start
    for controller in started:
        controller.stop()


@pytest.fixture
def smtp_peer():
    """Starts a scripted peer: smtp_peer(script, deadline=20)."""
    peers = []

    def start(script=None, deadline=20.0):
        peer = SmtpPeer(script, deadline=deadline)
        peers.append(peer)
        return peer

    yield start
    for peer in peers:
        peer.close()


@pytest.fixture
def closed_port():
    """A port on 127.0.0.1 that is bound but not listening: connections are refused."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]
