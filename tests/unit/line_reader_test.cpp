// Line splitting: "\n", "\r" and "\r\n" end a line; nothing else does; blocks and long lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quillmark/line_reader.h"
#include "test_files.h"

using namespace quillmark;

namespace {

std::vector<std::string> lines_of(const std::string& content) {
    test_files::temp_dir dir;
    const std::string path = dir.write("f", content);
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<std::string> lines;
    for_each_line(fd, [&](std::string_view line) { lines.emplace_back(line); });
    ::close(fd);
    return lines;
}

using lines = std::vector<std::string>;

}  // namespace

TEST(ForEachLine, LineBreaks) {
    struct Case { std::string content; lines expected; };
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\r\rb", {"a", "", "b"}},
        {"a\n\r\nb", {"a", "", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"\r", {""}},
        {"\r\n", {""}},
        {"\n\r", {"", ""}},
        {"a\x0b\x0c" "b\n", {"a\x0b\x0c" "b"}},
        {"a\xc2\x85" "b\xe2\x80\xa8" "c", {"a\xc2\x85" "b\xe2\x80\xa8" "c"}},
        {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
        {"\xff\n\xff\r\xff", {"\xff", "\xff", "\xff"}},
    };
    for (const auto& c : cases) EXPECT_EQ(lines_of(c.content), c.expected) << c.content;
}

TEST(ForEachLine, CrLfAcrossBlockBoundary) {
    // The "\r" is the last byte of the first block; its "\n" arrives with the next read.
    std::string content(line_reader_block - 1, 'x');
    content += "\r\ny\n";
    const auto got = lines_of(content);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), line_reader_block - 1);
    EXPECT_EQ(got[1], "y");
}

TEST(ForEachLine, LinesLongerThanTheBuffer) {
    const std::string long_line(3 * line_reader_block + 17, 'z');
    const auto got = lines_of("a\n" + long_line + "\nb\n" + long_line);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], long_line);
    EXPECT_EQ(got[2], "b");
    EXPECT_EQ(got[3], long_line);
}

TEST(ForEachLine, ReadFailureIsReported) {
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY);
    EXPECT_THROW(for_each_line(fd, [](std::string_view) {}), std::system_error);
    ::close(fd);
}
