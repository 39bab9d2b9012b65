"""Whole runs that print the report (--noemail): its exact text, where the log is looked for,
which day is read, and how the environment is read."""

import datetime
import socket

import pytest

from conftest import (DAY_FILE, DAY_TEXT, SAMPLE_LOG, day_text, log_file_name, log_line,
                      printed_report, report_body, report_subject, resolves_locally, utc_today,
                      write_log)


def assert_printed(result, subject, body):
    assert (result.status, result.stderr) == (0, b""), result
    assert result.stdout == printed_report(subject, body)


# -- the printed text --------------------------------------------------------------------------

@pytest.mark.parametrize("customer, hostname", [
    (None, "web1"),
    ("acme", "web1"),
    ("", "web1"),       # an empty customer is given: the subject begins with a blank
    (None, ""),         # an empty HOSTNAME is set: it leaves its blank alone
    ("acme", ""),       # customer followed by two blanks
    ("", ""),
    ("Kunde Ünïcode", "hôte-1"),
    ("100%s %n %d", "web%s1"),  # printf directives are plain text
])
def test_printed_report_names_customer_and_host(run, logdir, customer, hostname):
    args = ["--noemail", "--dir", str(logdir), "--date", DAY_TEXT]
    if customer is not None:
        args += ["--customer", customer]
    result = run(*args, HOSTNAME=hostname)
    assert_printed(result, report_subject(customer=customer, hostname=hostname),
                   report_body(customer=customer, hostname=hostname))


def test_customer_that_is_not_utf8_is_decoded(run, logdir):
    # Each byte that is not UTF-8 becomes U+FFFD, so the printed texts are UTF-8 throughout.
    result = run("-n", "-d", str(logdir), "-D", DAY_TEXT, "-c", b"a\xffb\xc3", HOSTNAME="web1")
    customer = "a\ufffdb\ufffd"
    assert_printed(result, report_subject(customer=customer), report_body(customer=customer))


def test_report_without_lines_ends_with_the_column_line(run, logdir):
    write_log(logdir, [log_line(status="200"), log_line(day="21/Feb/2022")])
    result = run("-n", "-d", str(logdir), "-D", DAY_TEXT, HOSTNAME="web1")
    assert_printed(result, report_subject(), report_body(lines=[]))
    assert result.stdout.endswith(b"(error_percentage)\n\n")


def test_empty_log_gives_a_report_without_lines(run, logdir):
    write_log(logdir, [])
    result = run("-n", "-d", str(logdir), "-D", DAY_TEXT, HOSTNAME="web1")
    assert_printed(result, report_subject(), report_body(lines=[]))


def test_request_paths_reach_the_report_unchanged(run, logdir):
    write_log(logdir, [
        log_line(target="/p%s%n%x/%25/é/ü?q=1", status="503"),
        log_line(target="/日本/路径", status="504"),
        log_line(target="/p%s%n%x/%25/é/ü", status="200"),
        log_line(target=b"/bad\xffbytes?x", status="500"),
    ])
    result = run("-n", "-d", str(logdir), "-D", DAY_TEXT, HOSTNAME="web1")
    # Equal error counts: the backends of one url in the reverse of their first appearance.
    assert_printed(result, report_subject(), report_body(lines=[
        "1/1 (100%) url: web/web1 backend: /bad\ufffdbytes",
        "1/1 (100%) url: web/web1 backend: /日本/路径",
        "1/2 (50%) url: web/web1 backend: /p%s%n%x/%25/é/ü",
    ]))


# -- where the log file is -----------------------------------------------------------------

def test_dir_option(run, logdir):
    assert_printed(run("-n", "-d", str(logdir), "-D", DAY_TEXT, HOSTNAME="web1"),
                   report_subject(), report_body())


def test_dir_option_ending_in_slash(run, logdir):
    assert_printed(run("-n", "-d", str(logdir) + "/", "-D", DAY_TEXT, HOSTNAME="web1"),
                   report_subject(), report_body())


def test_logdir_variable_stands_in_for_the_option(run, logdir):
    assert_printed(run("-n", "-D", DAY_TEXT, HOSTNAME="web1", LOGDIR=str(logdir)),
                   report_subject(), report_body())


def test_dir_option_wins_over_logdir(run, logdir):
    result = run("-n", "-d", str(logdir), "-D", DAY_TEXT, HOSTNAME="web1",
                 LOGDIR="/nonexistent/logs")
    assert_printed(result, report_subject(), report_body())


def test_without_dir_the_working_directory_is_read(run, workdir):
    write_log(workdir, SAMPLE_LOG)
    assert_printed(run("-n", "-D", DAY_TEXT, HOSTNAME="web1"), report_subject(), report_body())


@pytest.mark.parametrize("folder", ["logs", "my logs", "logs/sub dir/"])
def test_relative_dirs_and_blanks(run, workdir, folder):
    (workdir / folder).mkdir(parents=True)
    write_log(workdir / folder, SAMPLE_LOG)
    assert_printed(run("-n", "-d", folder, "-D", DAY_TEXT, HOSTNAME="web1"),
                   report_subject(), report_body())


@pytest.mark.parametrize("setting", [{"args": ["-d", ""]}, {"LOGDIR": ""}],
                         ids=["dir-option", "LOGDIR"])
def test_empty_dir_means_the_root(run, setting):
    result = run("-n", "-D", DAY_TEXT, *setting.get("args", []), HOSTNAME="web1",
                 **{k: v for k, v in setting.items() if k != "args"})
    result.assert_failure_report()
    assert f'"/{DAY_FILE}"' in result.err or f" /{DAY_FILE}" in result.err, result.err
    assert f"//{DAY_FILE}" not in result.err


@pytest.mark.parametrize("noemail", [True, False])
def test_missing_log_file_fails_and_names_its_path(run, logdir, noemail):
    (logdir / DAY_FILE).unlink()
    result = run(*(["-n"] if noemail else []), "-d", str(logdir), "-D", DAY_TEXT,
                 HOSTNAME="web1")
    result.assert_failure_report()
    assert str(logdir / DAY_FILE) in result.err
    assert "No such file or directory" in result.err


def test_directory_in_place_of_the_log_fails(run, logdir):
    (logdir / DAY_FILE).unlink()
    (logdir / DAY_FILE).mkdir()
    result = run("-n", "-d", str(logdir), "-D", DAY_TEXT, HOSTNAME="web1")
    result.assert_failure_report()
    assert str(logdir / DAY_FILE) in result.err


# -- the day -----------------------------------------------------------------------------------

@pytest.mark.parametrize("typed", ["1/feb/2022", "01/FEBRUARY/2022", "01/February/2022"])
def test_date_reaches_the_texts_as_typed(run, logdir, typed):
    # The day names the file haproxy.log-20220202, but the log writes "01/Feb/2022", which
    # the text as typed does not equal: the report has no lines.
    write_log(logdir, [log_line(day="01/Feb/2022")], name="haproxy.log-20220202")
    result = run("-n", "-d", str(logdir), "-D", typed, HOSTNAME="web1")
    assert_printed(result, report_subject(day=typed), report_body(lines=[], day=typed))


def test_date_in_log_form_counts_its_lines(run, logdir):
    write_log(logdir, [log_line(day="01/Feb/2022")], name="haproxy.log-20220202")
    result = run("-n", "-d", str(logdir), "-D", "01/Feb/2022", HOSTNAME="web1")
    assert_printed(result, report_subject(day="01/Feb/2022"),
                   report_body(lines=["1/1 (100%) url: web/web1 backend: /api/items"],
                               day="01/Feb/2022"))


@pytest.mark.parametrize("typed, file_name", [
    ("1/feb/2022", "haproxy.log-20220202"),
    ("31/Dec/2021", "haproxy.log-20220101"),
    ("29/Feb/2020", "haproxy.log-20200301"),
    ("22/Feb/22", "haproxy.log-00220223"),
])
def test_date_names_the_file_of_the_day_after(run, logdir, typed, file_name):
    result = run("-n", "-d", str(logdir), "-D", typed, HOSTNAME="web1")
    result.assert_failure_report()
    assert str(logdir / file_name) in result.err


@pytest.mark.parametrize("typed", ["", "31/Feb/2022", "22-Feb-2022", "22/Feb/2022 ",
                                   "22/fEB/2022", "29/Feb/2023", "00/Feb/2022", "22/Sept/2022"])
def test_bad_date_fails_before_the_log_is_touched(run, workdir, typed):
    # No log anywhere: the day is the failure reported, not the missing file.
    result = run("-n", "-D", typed, HOSTNAME="web1", LOGDIR=str(workdir))
    result.assert_failure_report()
    assert f'"{typed}"' in result.err, result.err
    assert "haproxy.log" not in result.err


def _yesterday_and_today():
    today = utc_today()
    return today - datetime.timedelta(days=1), today


def test_without_date_yesterday_utc_is_read(run, logdir):
    for _ in range(2):  # once more when UTC midnight passes during the run
        yesterday, today = _yesterday_and_today()
        write_log(logdir, [log_line(day=day_text(yesterday)), log_line(day=day_text(today))],
                  name=log_file_name(yesterday, today))
        result = run("-n", "-d", str(logdir), HOSTNAME="web1", env={"TZ": "Pacific/Kiritimati"})
        if _yesterday_and_today() == (yesterday, today):
            break
    else:
        pytest.skip("UTC midnight passed during every try")
    assert log_file_name(yesterday, today) == "haproxy.log-" + today.strftime("%Y%m%d")
    day = day_text(yesterday)
    assert_printed(result, report_subject(day=day),
                   report_body(lines=["1/1 (100%) url: web/web1 backend: /api/items"], day=day))


def test_date_of_today_reads_haproxy_log(run, logdir):
    for _ in range(2):
        today = utc_today()
        write_log(logdir, [log_line(day=day_text(today))], name="haproxy.log")
        result = run("-n", "-d", str(logdir), "-D", day_text(today), HOSTNAME="web1")
        if utc_today() == today:
            break
    else:
        pytest.skip("UTC midnight passed during every try")
    assert_printed(result, report_subject(day=day_text(today)),
                   report_body(lines=["1/1 (100%) url: web/web1 backend: /api/items"],
                               day=day_text(today)))


# -- the environment ------------------------------------------------------------------------

def test_values_holding_equals_count_as_unset(run, logdir, workdir, smtp_server):
    server = smtp_server()
    write_log(workdir, SAMPLE_LOG)  # LOGDIR unset means "./"
    result = run("-D", DAY_TEXT, "-p", str(server.port), "-H", server.host,
                 HOSTNAME="web1", LOGDIR=f"{logdir}=x", MAILTO="a=b@example.com")
    # MAILTO unset: no recipients, nothing sent, nothing written.
    assert (result.status, result.stdout, result.stderr) == (0, b"", b""), result
    assert server.deliveries == []
    result = run("-n", "-D", DAY_TEXT, HOSTNAME="web1", LOGDIR=f"{logdir}=x")
    assert_printed(result, report_subject(), report_body())


def test_hostname_first_line_only(run, logdir):
    # env writes a value with a line feed over two lines; the first one is the value.
    result = run("-n", "-d", str(logdir), "-D", DAY_TEXT, HOSTNAME="web1\nsecond")
    assert_printed(result, report_subject(hostname="web1"), report_body(hostname="web1"))


def test_without_hostname_the_local_host_name_is_used(run, logdir, no_network):
    name = socket.gethostname()
    if not resolves_locally(name, no_network):
        pytest.skip(f"the local host name {name!r} does not resolve without the network")
    for hostname in (None, "web=1"):  # unset, and set with an "=" (counts as unset)
        result = run("-n", "-d", str(logdir), "-D", DAY_TEXT, HOSTNAME=hostname,
                     prefix=no_network)
        assert_printed(result, report_subject(hostname=name), report_body(hostname=name))


@pytest.mark.parametrize("args", [
    [],                                                   # fails reading LOGDIR
    ["-d", "/var/log"],                                   # fails reading MAILTO
    ["-n", "-d", "/var/log"],                             # MAILTO is read with -n too
    ["-d", "/var/log", "-e", "a@example.com"],            # fails reading HOSTNAME
    ["-d", "/var/log", "-e", "a@example.com", "-n", "-D", DAY_TEXT],
])
def test_without_env_program_the_run_fails(run, tmp_path, args):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    result = run(*args, PATH=str(empty), HOSTNAME="web1")
    result.assert_failure_report()
    assert '"env"' in result.err or "env:" in result.err or " env " in result.err, result.err


def test_output_failure_is_reported(run, logdir):
    with open("/dev/full", "wb") as full:
        result = run("-n", "-d", str(logdir), "-D", DAY_TEXT, HOSTNAME="web1", stdout=full)
    assert result.status == 1, result
    assert result.err.startswith("quillmark: "), result.err

