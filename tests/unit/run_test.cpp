// Pieces of the run: splitting MAILTO and joining the log file path.
#include <gtest/gtest.h>

#include "quillmark/run.h"

using namespace quillmark;
using texts = std::vector<std::string>;

// Empty pieces at the front or between colons are kept and only trailing ones are dropped, so ":"
// gives no recipients while "" gives one empty one. Spaces are not trimmed.
TEST(SplitMailto, CutsAtEveryColonAndDropsTrailingEmptyPieces) {
    const struct { std::string value; texts recipients; } cases[] = {
        {"a@x", {"a@x"}},
        {"", {""}},
        {"a@x:b@y", {"a@x", "b@y"}},
        {"a@x::b@y", {"a@x", "", "b@y"}},
        {":a@x", {"", "a@x"}},
        {"a@x:", {"a@x"}},
        {"a@x:::", {"a@x"}},
        {":", {}},
        {":::", {}},
        {" a@x : b ", {" a@x ", " b "}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_mailto(c.value), c.recipients) << c.value;
}

// An empty directory yields a path from the root, and slashes already present, even doubled ones,
// are left as they are.
TEST(JoinLogPath, AddsOneSlashUnlessThereIsOne) {
    const struct { std::string dir, path; } cases[] = {
        {"./", "./haproxy.log"},
        {"/var/log", "/var/log/haproxy.log"},
        {"/var/log/", "/var/log/haproxy.log"},
        {"", "/haproxy.log"},
        {"logs", "logs/haproxy.log"},
        {"my logs//", "my logs//haproxy.log"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_log_path(c.dir, "haproxy.log"), c.path) << c.dir;
}
