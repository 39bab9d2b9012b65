"""Whole runs whose mail delivery fails: servers that refuse, break off, stall or cannot be
reached (the scripted peer of smtp_peer.py), and settings that try to smuggle headers or SMTP
commands into the exchange."""

import time

import pytest

from conftest import DAY_TEXT, printed_body, report_subject, same_body
from smtp_peer import CLOSE, STALL, close_after

RECIPIENT = "ops@example.com"


def mail_run(run, host, port, logdir, *recipients, args=(), **env):
    """A mailing run for the sample day; `recipients` each become one --email."""
    env.setdefault("HOSTNAME", "web1")
    emails = [a for r in (recipients or (RECIPIENT,)) for a in ("-e", r)]
    return run("-d", str(logdir), "-D", DAY_TEXT, "-H", host, "-p", str(port), *emails, *args,
               **env)


def assert_names_server(result, host, port):
    result.assert_failure_report()
    assert host in result.err, result.err
    assert str(port) in result.err, result.err


# -- the server refuses ------------------------------------------------------------------------

REFUSALS = {
    "greeting": ({"greeting": "554 5.3.2 no service here today"}, "no service here today"),
    "EHLO and HELO": ({"EHLO": "550 5.7.1 ehlo refused by policy",
                       "HELO": "550 5.7.1 helo refused by policy"}, "helo refused by policy"),
    "MAIL 5xx": ({"MAIL": "550 5.7.1 sender quenvar refused"}, "sender quenvar refused"),
    "MAIL 4xx": ({"MAIL": "451 4.7.1 greylisted, come back later"}, "greylisted, come back"),
    "RCPT 5xx": ({"RCPT": "550 5.1.1 mailbox unknown here"}, "mailbox unknown here"),
    "RCPT 4xx": ({"RCPT": "452 4.2.2 mailbox full"}, "mailbox full"),
    "DATA 4xx": ({"DATA": "451 4.3.0 local problem at DATA"}, "local problem at DATA"),
    "DATA 5xx": ({"DATA": "554 5.5.1 no valid recipients"}, "no valid recipients"),
    "end of data 5xx": ({"END": "554 5.6.0 message content rejected"}, "message content rejected"),
    "end of data 4xx": ({"END": "452 4.3.1 insufficient storage"}, "insufficient storage"),
}


@pytest.mark.parametrize("stage", REFUSALS)
def test_refusal_fails_the_run_with_the_server_reply(run, smtp_peer, logdir, stage):
    script, reply_text = REFUSALS[stage]
    peer = smtp_peer(script)
    result = mail_run(run, "127.0.0.1", peer.port, logdir)
    assert_names_server(result, "127.0.0.1", peer.port)
    assert reply_text in result.err
    assert peer.accepted == []
    assert len(peer.connections) == 1


BREAKS = {
    "closed after greeting": {"EHLO": CLOSE},
    "closed at MAIL": {"MAIL": CLOSE},
    "closed at RCPT": {"RCPT": CLOSE},
    "closed in the middle of DATA": {"BODY": CLOSE},
    "closed at end of data": {"END": CLOSE},
    "no greeting, then closed": {"greeting": close_after(1.0)},
}


@pytest.mark.parametrize("stage", BREAKS)
def test_broken_connection_fails_the_run(run, smtp_peer, logdir, stage):
    peer = smtp_peer(BREAKS[stage])
    result = mail_run(run, "127.0.0.1", peer.port, logdir)
    assert_names_server(result, "127.0.0.1", peer.port)
    assert peer.accepted == []


def test_earlier_recipients_keep_their_message(run, smtp_peer, logdir):
    peer = smtp_peer({"RCPT": ["250 2.1.5 ok", "550 5.1.1 second one refused"]})
    result = mail_run(run, "127.0.0.1", peer.port, logdir,
                      "first@example.com", "second@example.com", "third@example.com")
    result.assert_failure_report()
    assert "second one refused" in result.err
    assert len(peer.connections) == 2  # the third recipient is never tried
    assert [c for c in peer.commands if c.startswith(b"RCPT")] == [
        b"RCPT TO:<first@example.com>", b"RCPT TO:<second@example.com>"]
    [message] = peer.accepted
    assert report_subject().encode() in message


# -- the server cannot be reached ------------------------------------------------------------

def test_connection_refused(run, logdir, closed_port):
    result = mail_run(run, "127.0.0.1", closed_port, logdir)
    assert_names_server(result, "127.0.0.1", closed_port)


@pytest.mark.parametrize("port", [0, 70000, -25])
def test_port_outside_the_tcp_range(run, logdir, port):
    result = mail_run(run, "127.0.0.1", port, logdir)
    assert_names_server(result, "127.0.0.1", port)


def test_host_name_that_does_not_resolve(run, logdir, no_network):
    # Run where no packet can leave, so the failing look-up never reaches a name server.
    result = mail_run(run, "nohost.invalid", 2525, logdir, prefix=no_network)
    result.assert_failure_report()
    assert "nohost.invalid" in result.err


def test_empty_recipient_fails_before_any_envelope_command(run, smtp_peer, logdir):
    peer = smtp_peer()
    result = mail_run(run, "127.0.0.1", peer.port, logdir, "")
    result.assert_failure_report()
    assert "no recipient address" in result.err
    assert not [c for c in peer.commands if c[:4] in (b"MAIL", b"RCPT", b"DATA")]


# -- a server that stops answering -----------------------------------------------------------

@pytest.mark.slow
def test_silent_server_times_out(run, smtp_peer, logdir):
    """SLOW: waits for the binary's SMTP time-outs, twice at once: a server that never greets
    (10 s connect time-out), and one that stops answering after MAIL (30 s for the reply, and
    30 s more for the answer to the QUIT that libcurl still sends). Each run must end with
    status 1 and a report within 75 s."""
    silent = {"no greeting": smtp_peer({"greeting": STALL}, deadline=100),
              "silent after MAIL": smtp_peer({"MAIL": STALL}, deadline=100)}
    started = time.monotonic()
    procs = {name: run.start("-d", str(logdir), "-D", DAY_TEXT, "-H", "127.0.0.1",
                             "-p", str(peer.port), "-e", RECIPIENT, HOSTNAME="web1")
             for name, peer in silent.items()}
    ended = {}
    try:
        while len(ended) < len(procs) and time.monotonic() - started < 90:
            for name, proc in procs.items():
                if name not in ended and proc.poll() is not None:
                    ended[name] = time.monotonic() - started
            time.sleep(0.1)
    finally:
        for proc in procs.values():
            if proc.poll() is None:
                proc.kill()
            proc.wait()
    outcome = {name: (proc.returncode, round(ended.get(name, float("inf")), 1),
                      proc.stderr.read().decode(errors="replace"))
               for name, proc in procs.items()}
    for name, (status, elapsed, err) in outcome.items():
        assert status == 1 and elapsed < 75, outcome
        assert err.startswith("quillmark: ") and "127.0.0.1" in err, outcome
    verbs = silent["silent after MAIL"].connections[0].verbs()
    assert verbs[:2] == ["EHLO", "MAIL"] and "RCPT" not in verbs, verbs
    assert "EHLO" not in silent["no greeting"].connections[0].verbs()


# -- hostile settings --------------------------------------------------------------------------

INJECTIONS = [
    "victim@example.com\r\nRCPT TO:<evil@example.com>",
    "victim@example.com>\r\nRCPT TO:<evil@example.com",
    "victim@example.com\nBcc: evil@example.com",
    "Victim <victim@example.com>\r\nBcc: evil@example.com",
    "victim@example.com\rDATA",
]


@pytest.mark.parametrize("recipient", INJECTIONS, ids=range(len(INJECTIONS)))
def test_line_breaks_in_a_recipient_never_reach_the_server(run, smtp_peer, logdir, recipient):
    peer = smtp_peer()
    result = mail_run(run, "127.0.0.1", peer.port, logdir, recipient)
    result.assert_failure_report()  # every report line is one of its own lines
    assert "no recipient address" in result.err
    assert "\r" not in result.err
    assert not [c for c in peer.commands if c[:4] in (b"MAIL", b"RCPT", b"DATA")]
    assert b"evil" not in b"".join(peer.commands)


SMUGGLED = ("\r\nBcc: evil@example.com\r\n.\r\nMAIL FROM:<evil@example.com>\r\n"
            "RCPT TO:<evil@example.com>\r\nDATA\r\n\r\n")


@pytest.mark.parametrize("customer, hostname, hostname_seen", [
    ("acme" + SMUGGLED, "web1", "web1"),
    ("acme\nBcc: evil@example.com\n.\nQUIT\n", "web1", "web1"),
    (None, "web1\rBcc: evil@example.com\r.\rRSET", "web1\rBcc: evil@example.com\r.\rRSET"),
    (None, "web1\r\nBcc: evil@example.com", "web1\r"),  # env gives the first line alone
], ids=["customer-crlf", "customer-lf", "hostname-cr", "hostname-crlf"])
def test_line_breaks_in_customer_and_host_name_stay_in_the_texts(
        run, smtp_peer, smtp_server, logdir, customer, hostname, hostname_seen):
    args = ["-c", customer] if customer is not None else []
    peer = smtp_peer()
    result = mail_run(run, "127.0.0.1", peer.port, logdir, args=args, HOSTNAME=hostname)
    assert (result.status, result.stderr) == (0, b""), result
    [conn] = peer.connections
    assert conn.verbs() == ["EHLO", "MAIL", "RCPT", "DATA", "QUIT"], conn.commands
    assert conn.commands[2] == f"RCPT TO:<{RECIPIENT}>".encode()
    assert len(conn.accepted) == 1

    # The same run against a real server: one message, the usual headers and nothing else,
    # the texts unchanged inside them.
    server = smtp_server()
    result = mail_run(run, server.host, server.port, logdir, args=args, HOSTNAME=hostname)
    assert (result.status, result.stderr) == (0, b""), result
    [delivery] = server.deliveries
    assert delivery.rcpt_tos == [RECIPIENT]
    head = delivery.raw.split(b"\r\n\r\n", 1)[0]
    head.decode("ascii")
    assert b"evil" not in head  # it travels encoded
    msg = delivery.message
    assert msg["Bcc"] is None
    assert msg["Subject"] == report_subject(customer=customer, hostname=hostname_seen)
    printed = mail_run(run, server.host, server.port, logdir, args=["-n", *args],
                       HOSTNAME=hostname)
    expected = printed_body(printed.stdout).replace("\r\n", "\n")
    assert same_body(delivery.body, expected), (delivery.body, expected)
