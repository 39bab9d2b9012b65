// Environment lookup: the search in `env`'s output (also against the regular expression it
// stands for), the command runner, and lookups through a fake `env` placed first on PATH.
#include "quillmark/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Must be defined before pcre2.h is included, to select the 8-bit code unit functions used below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "test_files.h"

namespace quillmark {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// The lookup as the regular expression "(^|\n)NAME=([^=\n]*)\n", with NAME put in as it is.
optional<string> regex_env_value(std::string_view output, std::string_view name) {
    // Group 2 is the value. [^=\n]* stops at an "=" or a line feed, and the trailing \n demands
    // the line end there. So a line whose value holds "=", or whose value is not followed by a
    // line feed, fails, and the search goes on to a later line.
    const string pattern = "(^|\n)" + string(name) + "=" + "([^=\n]*)\n";
    int error = 0;
    PCRE2_SIZE offset = 0;
    // No options are given, so ^ matches only at the start of the subject. The (^|\n) alternative
    // covers entries on later lines.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     0, &error, &offset, nullptr);
    if (code == nullptr) throw std::runtime_error("pattern does not compile: " + pattern);
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(output.data()), output.size(), 0,
                               0, match, nullptr);
    optional<string> value;
    // pcre2_match returns one more than the highest group it set. When the pattern matches, group
    // 2 always takes part, so rc is 3. ov[4] and ov[5] are that group's start and end offsets.
    if (rc >= 3) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match);
        value = string(output.substr(ov[4], ov[5] - ov[4]));
    } else if (rc != PCRE2_ERROR_NOMATCH) {
        pcre2_match_data_free(match);
        pcre2_code_free(code);
        throw std::runtime_error("match failed");
    }
    pcre2_match_data_free(match);
    pcre2_code_free(code);
    return value;
}

struct lookup_case {
    const char* label;
    string output;
    const char* name;
    optional<string> expected;
};

// Every case is checked against both find_env_value and the regular expression, so each expected
// value also documents what the pattern gives.
const lookup_case lookup_cases[] = {
    {"entry on the very first line", "LOGDIR=/var/log\nHOME=/root\n", "LOGDIR", "/var/log"},
    {"entry on a later line", "HOME=/root\nLOGDIR=/var/log\n", "LOGDIR", "/var/log"},
    {"value with = is unset", "MAILTO=a=b\n", "MAILTO", nullopt},
    {"a later good line answers", "MAILTO=a=b\nMAILTO=ops@x\n", "MAILTO", "ops@x"},
    {"empty value is present", "HOME=/root\nLOGDIR=\n", "LOGDIR", ""},
    {"carriage return stays", "HOSTNAME=web1\r\n", "HOSTNAME", "web1\r"},
    {"first of two entries wins", "LOGDIR=/a\nLOGDIR=/b\n", "LOGDIR", "/a"},
    {"last line without line feed", "HOME=/root\nLOGDIR=/var/log", "LOGDIR", nullopt},
    {"only line without line feed", "LOGDIR=/var/log", "LOGDIR", nullopt},
    {"name must start the line", "XLOGDIR=/x\n", "LOGDIR", nullopt},
    {"name must be followed by =", "LOGDIRX=/x\n", "LOGDIR", nullopt},
    {"names are case-sensitive", "logdir=/x\n", "LOGDIR", nullopt},
    {"blank before the name", " LOGDIR=/x\n", "LOGDIR", nullopt},
    {"name inside another value", "OTHER=LOGDIR=/x\n", "LOGDIR", nullopt},
    {"empty line first", "\nLOGDIR=/x\n", "LOGDIR", "/x"},
    // MAILTO's value was "first\nLOGDIR=/inner": its second line counts as an entry.
    {"line inside a value", "MAILTO=first\nLOGDIR=/inner\nLOGDIR=/own\n", "LOGDIR", "/inner"},
    {"multi-line value gives its first line", "MAILTO=first\nsecond\n", "MAILTO", "first"},
    {"empty output", "", "LOGDIR", nullopt},
    {"name without =", "LOGDIR\n", "LOGDIR", nullopt},
    {"replacement characters pass", "LOGDIR=\xEF\xBF\xBDx\n", "LOGDIR", "\xEF\xBF\xBDx"},
    {"lines before the bad one", "A=1\nB=2\nHOSTNAME=h=1\nHOSTNAME=h\n", "HOSTNAME", "h"},
    {"an = right after a good prefix", "LOGDIR=/x=\n", "LOGDIR", nullopt},
    {"carriage return line ends", "LOGDIR=/x\r=y\n", "LOGDIR", nullopt},
};

// gtest prints a parameter with this, so a failure shows the label rather than the raw bytes.
void PrintTo(const lookup_case& c, std::ostream* os) { *os << c.label; }

class LookupTest : public ::testing::TestWithParam<lookup_case> {};

TEST_P(LookupTest, FindsTheFirstLineOfTheRequiredForm) {
    const lookup_case& c = GetParam();
    EXPECT_EQ(find_env_value(c.output, c.name), c.expected);
    EXPECT_EQ(regex_env_value(c.output, c.name), c.expected) << "the regex disagrees";
}

INSTANTIATE_TEST_SUITE_P(Outputs, LookupTest, ::testing::ValuesIn(lookup_cases));

// Many small outputs made of the characters that matter agree with the regex's first match.
TEST(LookupDifferentialTest, AgreesWithTheRegexOnGeneratedOutputs) {
    // A fixed seed makes every run generate the same outputs.
    std::mt19937 random(20220222);
    // The letters of the names, a stray letter, "=", "\n" and "\r" are the only characters the
    // lookup treats differently.
    const char alphabet[] = {'L', 'O', 'G', 'D', 'I', 'R', 'X', '=', '\n', '\r', 'a'};
    const char* names[] = {"LOGDIR", "MAILTO", "HOSTNAME", "D", "LOGDIRX"};
    // `pick` indexes the 11 alphabet characters. `length` is the target size, from 0 to 40.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1), length(0, 40);
    for (int i = 0; i < 20000; ++i) {
        string output;
        // Whole entries now and then, so that long names come up at all.
        for (std::size_t n = length(random); output.size() < n;) {
            // With probability 1/11 a whole "\nLOGDIR=" is appended instead of one character. The
            // output can then overshoot the target by up to 7 characters.
            if (pick(random) == 0) {
                output += "\nLOGDIR=";
            } else {
                output += alphabet[pick(random)];
            }
        }
        // "D" is a prefix of LOGDIR and "LOGDIRX" extends it, so both test that only the whole
        // name followed by "=" matches.
        for (const char* name : names) {
            // ASSERT stops at the first disagreement. PrintToString shows the control characters
            // escaped.
            ASSERT_EQ(find_env_value(output, name), regex_env_value(output, name))
                << "name " << name << " output " << ::testing::PrintToString(output);
        }
    }
}

// A scratch directory in the temporary folder to put on PATH; PATH is restored after each test.
class FakeEnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A PATH that was unset stays nullopt, so TearDown unsets it again rather than setting it
        // empty.
        if (const char* path = std::getenv("PATH")) saved_path_ = path;
    }
    void TearDown() override {
        if (saved_path_) {
            ::setenv("PATH", saved_path_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }

    // Writes `env` into the scratch directory with the given mode.
    void write_env(const string& script, mode_t mode = 0755) {
        // The file is named "env" so that a PATH search for env finds it. The temporary ofstream
        // is closed at the end of its statement, before the chmod, so the script is complete on
        // disk.
        const std::filesystem::path file = dir_.path / "env";
        std::ofstream(file) << script;
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    }
    // The scratch directory goes first, and the saved PATH after it, so the scripts still find
    // head and tr. /usr/bin:/bin stands in when PATH was unset.
    void put_first_on_path() {
        ::setenv("PATH", (dir_.path.string() + ":" + saved_path_.value_or("/usr/bin:/bin")).c_str(), 1);
    }
    // Only the scratch directory is searched, so no other env can be found.
    void make_only_path() { ::setenv("PATH", dir_.path.c_str(), 1); }

    test_files::temp_dir dir_;
    optional<string> saved_path_;
};

struct fake_env_case {
    const char* label;
    const char* script;
    const char* name;
    optional<string> expected;
};

// The first case expects "one:two": XLOGDIR and LOGDIRX do not match MAILTO, and MAILTO=a=b is
// rejected for its "=". The exit status and stderr are ignored by the lookup.
const fake_env_case fake_env_cases[] = {
    {"crafted output, stderr noise and failure status",
     "#!/bin/sh\n"
     "printf 'XLOGDIR=/wrong\\nLOGDIRX=/wrong\\nMAILTO=a=b\\nMAILTO=one:two\\n"
     "HOSTNAME=web1\\r\\nLOGDIR=\\n'\n"
     "echo 'env: something on stderr' >&2\n"
     "exit 3\n",
     "MAILTO", "one:two"},
    {"empty value", "#!/bin/sh\nprintf 'XLOGDIR=/wrong\\nLOGDIR=\\n'\nexit 1\n", "LOGDIR", ""},
    {"carriage return", "#!/bin/sh\nprintf 'HOSTNAME=web1\\r\\n'\n", "HOSTNAME", "web1\r"},
    {"value line with a line feed",
     "#!/bin/sh\nprintf 'MAILTO=first\\nLOGDIR=/inner\\n'\n", "LOGDIR", "/inner"},
    {"only names that contain the name",
     "#!/bin/sh\nprintf 'XLOGDIR=/a\\nLOGDIRS=/b\\nlogdir=/c\\n'\n", "LOGDIR", nullopt},
    {"invalid UTF-8 becomes U+FFFD", "#!/bin/sh\nprintf 'LOGDIR=/\\377x\\n'\n", "LOGDIR",
     "/\xEF\xBF\xBDx"},
    {"killed by a signal after writing", "#!/bin/sh\nprintf 'LOGDIR=/sig\\n'\nkill -9 $$\n",
     "LOGDIR", "/sig"},
    {"no output at all", "#!/bin/sh\nexit 0\n", "LOGDIR", nullopt},
    // Megabytes on stderr before anything on stdout, then megabytes on stdout: reading the
    // streams one after the other, or waiting for the exit first, would hang here.
    {"more than a pipe holds on both streams",
     "#!/bin/sh\n"
     "head -c 3000000 /dev/zero | tr '\\0' e >&2\n"
     "head -c 3000000 /dev/zero | tr '\\0' o\n"
     "printf '\\nLOGDIR=/big\\n'\n"
     "head -c 2000000 /dev/zero | tr '\\0' e >&2\n",
     "LOGDIR", "/big"},
};

void PrintTo(const fake_env_case& c, std::ostream* os) { *os << c.label; }

// Combines the PATH fixture with a fake_env_case parameter.
class FakeEnvLookupTest : public FakeEnvTest,
                          public ::testing::WithParamInterface<fake_env_case> {};

TEST_P(FakeEnvLookupTest, SearchesWhateverEnvPrinted) {
    write_env(GetParam().script);
    put_first_on_path();
    EXPECT_EQ(get_from_env(GetParam().name), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Scripts, FakeEnvLookupTest, ::testing::ValuesIn(fake_env_cases));

TEST_F(FakeEnvTest, RunnerGivesStatusAndBothStreams) {
    write_env(fake_env_cases[0].script);
    put_first_on_path();
    // The status is the raw wait status, decoded with WIFEXITED and WEXITSTATUS. Exit code 3 comes
    // from the script's "exit 3".
    const command_output result = run_command({"env"});
    ASSERT_TRUE(WIFEXITED(result.exit_status));
    EXPECT_EQ(WEXITSTATUS(result.exit_status), 3);
    EXPECT_EQ(result.out, "XLOGDIR=/wrong\nLOGDIRX=/wrong\nMAILTO=a=b\nMAILTO=one:two\n"
                          "HOSTNAME=web1\r\nLOGDIR=\n");
    EXPECT_EQ(result.err, "env: something on stderr\n");
}

TEST_F(FakeEnvTest, RunnerReadsBothLargeStreamsWhole) {
    write_env(fake_env_cases[std::size(fake_env_cases) - 1].script);
    put_first_on_path();
    const command_output result = run_command({"env"});
    // stdout is 3000000 'o' plus "\n", "LOGDIR=/big" (11) and "\n", which is 3000013. stderr is
    // 3000000 + 2000000 'e'.
    EXPECT_EQ(result.out.size(), 3000000u + 13u);
    EXPECT_EQ(result.err.size(), 5000000u);
}

TEST_F(FakeEnvTest, NoEnvOnPathFailsNamingEnvAndTheCause) {
    // No env exists there, so starting it fails with ENOENT (errno 2). The message names the
    // program, the errno and strerror's text.
    make_only_path();  // an empty directory
    try {
        get_from_env("LOGDIR");
        ADD_FAILURE() << "no failure";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().value(), ENOENT);
        EXPECT_EQ(string(failure.what()),
                  string("cannot start \"env\" (errno 2): ") + std::strerror(ENOENT));
    }
}

TEST_F(FakeEnvTest, EnvThatMayNotBeExecutedFailsNamingEnvAndTheCause) {
    // Mode 0644 leaves the script without execute permission, so starting it fails with EACCES
    // (errno 13).
    write_env("#!/bin/sh\nprintf 'LOGDIR=/x\\n'\n", 0644);
    make_only_path();
    try {
        get_from_env("LOGDIR");
        ADD_FAILURE() << "no failure";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().value(), EACCES);
        EXPECT_EQ(string(failure.what()),
                  string("cannot start \"env\" (errno 13): ") + std::strerror(EACCES));
    }
}

// The real `env` with variables of this process set to the awkward values.
class RealEnvTest : public ::testing::Test {
protected:
    // Set in each case with setenv; TearDown unsets it so no later test sees it.
    static constexpr const char* name = "QUILLMARK_TEST_VALUE";
    void TearDown() override { ::unsetenv(name); }
};

TEST_F(RealEnvTest, ReadsTheProcessEnvironment) {
    // The real env prints NAME=value, so the rules above apply. A value holding "=" reads as
    // unset, a value with a line feed gives its first line, and a trailing "\r" is kept.
    const std::pair<const char*, optional<string>> cases[] = {
        {"/var/log/haproxy", "/var/log/haproxy"},
        {"", ""},
        {"a=b", nullopt},
        {"first\nsecond", "first"},
        {"ends in cr\r", "ends in cr\r"},
    };
    for (const auto& [value, expected] : cases) {
        ::setenv(name, value, 1);
        EXPECT_EQ(get_from_env(name), expected) << ::testing::PrintToString(string(value));
    }
    ::unsetenv(name);
    EXPECT_EQ(get_from_env(name), nullopt);
}

// cat ends only when its input ends, so this returns only if the child's standard input is at end
// of input from the start.
TEST(RunCommandTest, ChildReadsEndOfInputAtOnce) {
    const command_output result = run_command({"cat"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_status, 0);
}

TEST(RunCommandTest, ChildGetsNoDescriptorBeyondTheStandardStreams) {
    // Had the runner not closed it in the child, descriptor `stray` (3 or above) would show up in
    // the listing below.
    const int stray = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(stray, 0);
    // The shell lists every descriptor from 3 to 1023 that is open in itself. The final `true`
    // keeps the exit status 0 when the last test in the loop is false.
    const command_output result = run_command(
        {"sh", "-c",
         "i=3; while [ $i -lt 1024 ]; do [ -e /proc/$$/fd/$i ] && echo open $i; i=$((i+1)); "
         "done; true"});
    ::close(stray);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_status, 0);
}

TEST(RunCommandTest, LeavesNoDescriptorOpenInTheCaller) {
    // Counts entries of /proc/self/fd. The iterator's own descriptor is counted the same way on
    // both calls.
    const auto open_count = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    const auto before = open_count();
    run_command({"sh", "-c", "echo out; echo err >&2"});
    // Both a run that succeeds and one whose program cannot be started must leave the count of
    // descriptors unchanged.
    EXPECT_THROW(run_command({"quillmark-no-such-program"}), std::system_error);
    EXPECT_EQ(open_count(), before);
}

}  // namespace
}  // namespace quillmark
