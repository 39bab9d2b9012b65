"""Whole runs that mail the report to a real SMTP server (aiosmtpd on 127.0.0.1): who gets a
message, in which order, and what each message holds, header by header."""

import datetime
import email
import email.header
import email.policy
import re

import pytest

from conftest import (DAY_TEXT, SAMPLE_REPORT, log_line, printed_body, report_subject,
                      same_body, write_log)

HEADERS = {"from", "reply-to", "to", "subject", "date", "message-id", "mime-version",
           "content-type", "content-transfer-encoding", "user-agent"}


def send(run, server, logdir, *args, HOSTNAME="web1", **env):
    """A mailing run against `server` for the sample day."""
    return run("-d", str(logdir), "-D", DAY_TEXT, "-H", server.host, "-p", str(server.port),
               *args, HOSTNAME=HOSTNAME, **env)


def assert_quiet_success(result):
    assert (result.status, result.stdout, result.stderr) == (0, b"", b""), result


def recipients(server):
    return [d.rcpt_tos for d in server.deliveries]


def header_names(raw):
    """The names of the header fields of a raw message, in order, as sent."""
    head = raw.split(b"\r\n\r\n", 1)[0]
    return [line.split(b":", 1)[0].decode("ascii").lower()
            for line in head.split(b"\r\n") if line and line[:1] not in (b" ", b"\t")]


# -- who gets a message ---------------------------------------------------------------------

def test_each_email_option_gets_one_message_in_order(run, smtp_server, logdir):
    server = smtp_server()
    result = send(run, server, logdir, "-e", "a@example.com", "-e", "b@example.org",
                  "--email", "a@example.com", "--email=c@example.net")
    assert_quiet_success(result)
    assert recipients(server) == [["a@example.com"], ["b@example.org"], ["a@example.com"],
                                  ["c@example.net"]]
    messages = [d.message for d in server.deliveries]
    assert len({m["Subject"] for m in messages}) == 1
    assert len({d.body for d in server.deliveries}) == 1
    assert len({m["Message-ID"] for m in messages}) == 4
    assert [str(m["To"]) for m in messages] == ["a@example.com", "b@example.org",
                                                "a@example.com", "c@example.net"]
    assert len(server.stored()) == 4


MAILTO_CASES = [
    ("a@example.com", ["a@example.com"], 0),
    ("a@example.com:b@example.org", ["a@example.com", "b@example.org"], 0),
    ("a@example.com:a@example.com", ["a@example.com", "a@example.com"], 0),
    ("Jane Doe <jane@example.com>:b@example.org", ["jane@example.com", "b@example.org"], 0),
    ("a@example.com:", ["a@example.com"], 0),            # trailing ":" dropped
    ("a@example.com:::", ["a@example.com"], 0),
    (":", [], 0),                                        # no recipients at all
    (":::", [], 0),
    ("a@example.com::b@example.org", ["a@example.com"], 1),  # empty one in the middle
    (":a@example.com", [], 1),                           # empty one first
    ("", [], 1),                                         # one empty recipient
]


@pytest.mark.parametrize("mailto, delivered, status", MAILTO_CASES,
                         ids=[repr(case[0]) for case in MAILTO_CASES])
def test_mailto_is_split_at_colons(run, smtp_server, logdir, mailto, delivered, status):
    server = smtp_server()
    result = send(run, server, logdir, MAILTO=mailto)
    assert [r for rs in recipients(server) for r in rs] == delivered
    if status == 0:
        assert_quiet_success(result)
    else:
        result.assert_failure_report()
        assert "no recipient address" in result.err


def test_email_option_means_mailto_is_not_read(run, smtp_server, logdir):
    server = smtp_server()
    assert_quiet_success(send(run, server, logdir, "-e", "e@example.com",
                              MAILTO="m@example.com:n@example.com"))
    assert recipients(server) == [["e@example.com"]]


def test_email_value_is_never_split(run, smtp_server, logdir):
    server = smtp_server()
    result = send(run, server, logdir, "-e", "a@example.com:b@example.org",
                  MAILTO="m@example.com")
    result.assert_failure_report()
    assert "no recipient address" in result.err
    assert server.deliveries == []


def test_noemail_sends_nothing(run, smtp_server, logdir):
    server = smtp_server()
    result = send(run, server, logdir, "-n", "-e", "a@example.com", MAILTO="m@example.com")
    assert result.status == 0 and result.stdout.startswith(b"Subject: ")
    assert server.deliveries == []


def test_no_recipients_writes_and_sends_nothing(run, smtp_server, logdir):
    server = smtp_server()
    assert_quiet_success(send(run, server, logdir))
    assert server.deliveries == []


def test_no_recipients_still_reads_the_log(run, smtp_server, tmp_path):
    server = smtp_server()
    empty = tmp_path / "no-logs"
    empty.mkdir()
    result = send(run, server, empty)
    result.assert_failure_report()
    assert str(empty) in result.err
    assert server.deliveries == []


def test_default_host_name_localhost_is_looked_up(run, smtp_server, logdir):
    server = smtp_server()
    result = run("-d", str(logdir), "-D", DAY_TEXT, "-p", str(server.port),
                 "-e", "a@example.com", HOSTNAME="web1")
    assert_quiet_success(result)
    assert recipients(server) == [["a@example.com"]]


# -- what a message holds ---------------------------------------------------------------------

@pytest.mark.parametrize("customer, hostname", [
    (None, "web1"),
    ("acme", ""),
    ("Kunde Ünïcode", "hôte-1"),
    ("Ärger " * 30, "web1"),                 # a subject long enough to be folded
    ("100%s %n", "web%d"),
], ids=["host", "empty-host", "non-ascii", "folded", "percent"])
def test_message_headers(run, smtp_server, logdir, customer, hostname):
    server = smtp_server()
    args = ["-e", "ops@example.com"] + (["-c", customer] if customer is not None else [])
    before = datetime.datetime.now(datetime.timezone.utc)
    assert_quiet_success(send(run, server, logdir, *args, HOSTNAME=hostname))
    [delivery] = server.deliveries
    raw_head = delivery.raw.split(b"\r\n\r\n", 1)[0]
    raw_head.decode("ascii")  # every header is plain ASCII on the wire
    names = header_names(delivery.raw)
    assert sorted(names) == sorted(HEADERS), names
    msg = delivery.message
    assert re.search(rb"^From: quenvar\r?$", raw_head, re.M)
    reply_to = msg["Reply-To"].addresses
    assert len(reply_to) == 1 and "@" in reply_to[0].addr_spec
    assert str(msg["To"]) == "ops@example.com"
    assert msg["Subject"] == report_subject(customer=customer, hostname=hostname)
    if not report_subject(customer=customer, hostname=hostname).isascii():
        assert re.search(rb"=\?utf-8\?", raw_head, re.I)
    assert abs(msg["Date"].datetime - before) < datetime.timedelta(minutes=5)
    assert re.fullmatch(r"<[^<>@\s]+@[^<>@\s]+>", msg["Message-ID"])
    assert msg["MIME-Version"] == "1.0"
    assert msg.get_content_type() == "text/plain"
    assert msg.get_content_charset() == "utf-8"
    assert "quillmark" in msg["User-Agent"]
    assert not msg.is_multipart()


@pytest.mark.parametrize("customer, hostname", [
    (None, "web1"),
    ("Kunde Ünïcode", "hôte-1"),
    ("", ""),
])
def test_mailed_body_is_the_printed_body(run, smtp_server, logdir, customer, hostname):
    write_log(logdir, [log_line(status="503"), log_line(target="/café/ü?x=ß", status="502"),
                       log_line(target="/%s/日本", status="500"), log_line(status="200")])
    server = smtp_server()
    args = ["-c", customer] if customer is not None else []
    printed = send(run, server, logdir, "-n", *args, HOSTNAME=hostname)
    assert printed.status == 0
    assert_quiet_success(send(run, server, logdir, "-e", "ops@example.com", *args,
                              HOSTNAME=hostname))
    [delivery] = server.deliveries
    assert same_body(delivery.body, printed_body(printed.stdout)), delivery.body
    assert "backend: /café/ü\n" in delivery.body and "backend: /%s/日本\n" in delivery.body


def test_customer_that_is_not_utf8_reaches_the_message_decoded(run, smtp_server, logdir):
    server = smtp_server()
    assert_quiet_success(send(run, server, logdir, "-e", "ops@example.com", "-c", b"acme\xff"))
    [delivery] = server.deliveries
    # The bytes under each encoding are UTF-8: decoded strictly, not with replacement.
    raw_message = email.message_from_bytes(delivery.raw, policy=email.policy.compat32)
    subject = "".join(part.decode(charset or "ascii") if isinstance(part, bytes) else part
                      for part, charset in email.header.decode_header(raw_message["Subject"]))
    assert subject == report_subject(customer="acme\ufffd")
    body = raw_message.get_payload(decode=True).decode("utf-8")
    assert body.startswith("acme\ufffd web1 Haproxy 5xx errors for each backend on ")


def test_body_without_report_lines(run, smtp_server, logdir):
    write_log(logdir, [log_line(status="200")])
    server = smtp_server()
    assert_quiet_success(send(run, server, logdir, "-e", "ops@example.com"))
    assert server.deliveries[0].body.rstrip("\n") == (
        "web1 Haproxy 5xx errors for each backend on 22/Feb/2022:\n"
        "error_count/total_responses (error_percentage)")


def test_sample_body_lines(run, smtp_server, logdir):
    server = smtp_server()
    assert_quiet_success(send(run, server, logdir, "-e", "ops@example.com"))
    assert server.deliveries[0].body.rstrip("\n").split("\n")[2:] == SAMPLE_REPORT


# -- envelope -----------------------------------------------------------------------------------

@pytest.mark.parametrize("recipient, address, name", [
    ("ops@example.com", "ops@example.com", ""),
    ("Jane Doe <jane@example.com>", "jane@example.com", "Jane Doe"),
    ('"Doe, Jane" <jane@example.com>', "jane@example.com", "Doe, Jane"),
    ("Jörg Müller <joerg@example.com>", "joerg@example.com", "Jörg Müller"),
    ("  ops@example.com  ", "ops@example.com", ""),
])
def test_envelope_holds_the_bare_addresses(run, smtp_server, logdir, recipient, address, name):
    server = smtp_server()
    assert_quiet_success(send(run, server, logdir, "-e", recipient))
    [delivery] = server.deliveries
    assert delivery.mail_from == "quenvar"
    assert delivery.rcpt_tos == [address]
    [to] = delivery.message["To"].addresses
    assert (to.addr_spec, to.display_name) == (address, name)
    delivery.raw.split(b"\r\n\r\n", 1)[0].decode("ascii")


def test_starttls_and_auth_on_offer_are_not_used(run, smtp_server, logdir):
    server = smtp_server(starttls=True, auth=True)
    assert_quiet_success(send(run, server, logdir, "-e", "ops@example.com"))
    [delivery] = server.deliveries
    assert (delivery.tls, delivery.authenticated) == (False, False)
    assert server.handler.auth_attempts == []
    assert delivery.body.rstrip("\n").split("\n")[2:] == SAMPLE_REPORT


def test_one_plain_connection_per_message(run, smtp_peer, logdir):
    peer = smtp_peer({"EHLO": "250-peer.test\n250-STARTTLS\n250-AUTH PLAIN LOGIN\n250 8BITMIME"})
    result = run("-d", str(logdir), "-D", DAY_TEXT, "-H", "127.0.0.1", "-p", str(peer.port),
                 "-e", "a@example.com", "-e", "Bee <b@example.org>", HOSTNAME="web1")
    assert_quiet_success(result)
    assert len(peer.connections) == 2
    for conn, address in zip(peer.connections, ["a@example.com", "b@example.org"]):
        assert conn.verbs() == ["EHLO", "MAIL", "RCPT", "DATA", "QUIT"], conn.commands
        assert conn.commands[1].startswith(b"MAIL FROM:<quenvar>")
        assert conn.commands[2] == f"RCPT TO:<{address}>".encode()
        assert len(conn.accepted) == 1
