"""Whole runs that end on the command line: option errors (status 255) and --help (status 0).

Both end before the run reads any environment variable or file, so they are tried with no
`env` on PATH and no log anywhere.
"""

import re

import pytest

HELP = (
    "  -d, --dir DIR                       Path to folder with haproxy.log. Uses env variable"
    " LOGDIR if not set. Defaults to ./  if neither are set\n"
    "  -e, --email EMAIL                   email address that results will be sent to, specify"
    " multiple times to add multiple emails to send to. Uses env variable MAILTO if not set"
    " (emails seperated by :)\n"
    "  -c, --customer CUSTOMER             optionally provide a customer ID which will be"
    " included in the email text\n"
    "  -D, --date DATE                     date to look at logs for. Example: '22/Feb/2022'."
    " Leave out to default to yesterdays date\n"
    "  -n, --noemail                       Output results and dont send an email\n"
    "  -H, --host HOST          localhost  Optionally provide SMTP server host"
    " (default: localhost)\n"
    "  -p, --port PORT          25         Optionally provice SMTP port (default: 25)\n"
    "  -h, --help\n"
).encode()

# Runs that must not depend on anything outside the command line: no env program to run.
NO_ENV = {"PATH": "/nonexistent"}


def test_help_literal_keeps_its_columns():
    # Guards the literal above: columns start at characters 28 and 39, no trailing blanks.
    lines = HELP.decode().split("\n")[:-1]
    assert len(lines) == 8
    assert all(l == l.rstrip(" ") for l in lines)
    assert all(l[38] != " " and l[37] == " " for l in lines[:7])
    assert lines[5][27:36] == "localhost" and lines[6][27:29] == "25"


@pytest.mark.parametrize("args", [
    ["--help"],
    ["-h"],
    ["-nh"],                                   # grouped with a flag
    ["-help"],                                 # -h, then -e with the value "lp"
    ["report", "--help", "-"],                 # positional arguments around it
    ["-d", "/nonexistent", "-D", "31/Feb/2022", "-p", "0", "--help"],
    ["--help=yes"],                            # a value attached to a flag is ignored
])
def test_help_writes_the_summary_and_nothing_else(run, args):
    result = run(*args, **NO_ENV)
    assert (result.status, result.stdout, result.stderr) == (0, b"", HELP)


def test_help_reads_no_environment_and_no_file(run):
    # No PATH at all, no HOSTNAME, no log: --help still ends well.
    result = run("--help", PATH=None)
    assert (result.status, result.stdout, result.stderr) == (0, b"", HELP)


@pytest.mark.parametrize("args, expected", [
    (["-x"], 'Unknown option: "-x"'),
    (["--dri", "/var/log"], 'Unknown option: "--dri"'),
    (["--foo=1"], 'Unknown option: "--foo"'),
    (["--no-help"], 'Unknown option: "--no-help"'),
    (["--Help"], 'Unknown option: "--Help"'),
    (["-xy"], 'Unknown option: "-x"\nUnknown option: "-y"'),
    (["-p"], 'Missing required argument for "-p PORT"'),
    (["--port"], 'Missing required argument for "--port PORT"'),
    (["-n", "--email"], 'Missing required argument for "--email EMAIL"'),
    (["-x", "-n", "-D"], 'Unknown option: "-x"\nMissing required argument for "-D DATE"'),
    (["-h", "-x"], 'Unknown option: "-x"'),                 # errors beat --help
    (["--bogus", "--help"], 'Unknown option: "--bogus"'),
    (["-x\ny"], 'Unknown option: "-x"\nUnknown option: "-\\n"\nUnknown option: "-y"'),
])
def test_option_errors_end_with_255_and_only_their_texts(run, args, expected):
    result = run(*args, **NO_ENV)
    assert (result.status, result.stdout) == (255, b"")
    assert result.stderr == (expected + "\n").encode()


@pytest.mark.parametrize("args, quoted_option, value", [
    (["-p", "abc"], '"-p abc"', "abc"),
    (["-pn"], '"-p n"', "n"),
    (["--port=abc"], '"--port abc"', "abc"),
    (["--port="], '"--port "', ""),
    (["-p", ""], '"-p "', ""),
    (["--port", "25x"], '"--port 25x"', "25x"),
    (["-p", "2147483648"], '"-p 2147483648"', "2147483648"),
    (["-p", "0x19"], '"-p 0x19"', "0x19"),
    (["-p", 'a"b'], '"-p a\\"b"', 'a\\"b'),
    (["-h", "-p", "2 5"], '"-p 2 5"', "2 5"),
])
def test_port_conversion_errors(run, args, quoted_option, value):
    result = run(*args, **NO_ENV)
    assert (result.status, result.stdout) == (255, b"")
    text = result.stderr.decode()
    prefix = "Error while parsing option " + quoted_option + ": "
    assert text.startswith(prefix) and text.endswith("\n") and text.count("\n") == 1, text
    # The description names the kind of failure and repeats the value between double quotes.
    description = text[len(prefix):-1]
    assert f'"{value}"' in description and re.search(r"[A-Za-z]{3}", description), text


def test_all_errors_of_a_command_line_are_reported_in_order(run):
    result = run("-p", "x", "--what", "-H", "-e", **NO_ENV)
    # -H takes "-e" as its value, so two problems remain.
    lines = result.stderr.decode().split("\n")
    assert result.status == 255 and result.stdout == b""
    assert lines[0].startswith('Error while parsing option "-p x": ')
    assert lines[1:] == ['Unknown option: "--what"', ""]
