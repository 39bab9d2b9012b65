// Line splitting: "\n", "\r" and "\r\n" end a line; nothing else does; blocks and long lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// The lines of `content` read `read_size` bytes at a time into blocks of `block_size`, the
// blocks taken from a pool of two in turn, as the day count's reader takes them.
lines lines_through_pool(const std::string& content, std::size_t block_size,
                         std::size_t read_size) {
    std::size_t position = 0;
    block_reader reader{[&](char* into, std::size_t room) {
                            const std::size_t n = std::min({room, read_size, content.size() - position});
                            content.copy(into, n, position);
                            position += n;
                            return n;
                        },
                        block_size};
    line_block pool[2];
    lines got;
    for (std::size_t turn = 0; read_block(reader, pool[turn % 2]); ++turn) {
        split_lines(pool[turn % 2].text(), [&](std::string_view line) { got.emplace_back(line); });
    }
    return got;
}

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

TEST(ReadBlock, LongLinesThroughFreshBlocks) {
    // A long line leaves the start of the next one behind, larger than a fresh block holds.
    const std::string x(1100000, 'x'), y(1000000, 'y'), z(3000, 'z');
    struct Case { std::string content; lines expected; };
    const Case cases[] = {
        {x + "\n" + y + "\n", {x, y}},
        {x + "\r\n" + y + "\r" + z, {x, y, z}},
        {"a\n" + z + "\n" + z + "\nb" + z + "\r", {"a", z, z, "b" + z}},
    };
    struct Reading { std::size_t block_size, read_size; };
    const Reading readings[] = {
        {line_reader_block, line_reader_block}, {line_reader_block, 1000}, {4096, 700000},
        {64, 100}, {7, 3}, {1, 1}, {2, 5000},
    };
    for (const auto& c : cases) {
        for (const auto& r : readings) {
            if (r.read_size < 100 && c.content.size() > 100000) continue;  // too slow, no gain
            EXPECT_EQ(lines_through_pool(c.content, r.block_size, r.read_size), c.expected)
                << r.block_size << " " << r.read_size;
        }
    }
}

TEST(ReadBlock, GrowsIntoTheSpareBufferOnlyForALongLine) {
    // A block grows into the reader's spare buffer once it must hold more than the block
    // size, when the spare is large enough; a spare too small for a line is dropped.
    const std::string x(1000, 'x'), y(3000, 'y');
    const std::string content = "a\n" + x + "\n" + y + "\n";
    std::size_t position = 0;
    block_reader reader{[&](char* into, std::size_t room) {
                            const std::size_t n = std::min({room, std::size_t{64}, content.size() - position});
                            content.copy(into, n, position);
                            position += n;
                            return n;
                        },
                        16};
    const auto spare_of = [](std::size_t capacity) {
        return line_block{make_huge_page_array<char>(capacity), capacity, 0};
    };
    reader.spare = spare_of(4096);
    const char* const spare = reader.spare.bytes.get();
    line_block small, first, second;
    ASSERT_TRUE(read_block(reader, small));
    EXPECT_EQ(small.text(), "a\n");
    EXPECT_EQ(reader.spare.bytes.get(), spare);  // not taken for a block of the block size
    ASSERT_TRUE(read_block(reader, first));
    EXPECT_EQ(first.text().substr(0, x.size() + 1), x + "\n");
    EXPECT_EQ(first.bytes.get(), spare);
    EXPECT_EQ(reader.spare.capacity, 0u);
    reader.spare = spare_of(1500);
    ASSERT_TRUE(read_block(reader, second));
    EXPECT_EQ(std::string(first.text()) + std::string(second.text()), x + "\n" + y + "\n");
    EXPECT_EQ(reader.spare.capacity, 0u);  // too small for this line, so of no use for later ones
    EXPECT_FALSE(read_block(reader, small));
}

TEST(ForEachLine, ReadFailureIsReported) {
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY);
    EXPECT_THROW(for_each_line(fd, [](std::string_view) {}), std::system_error);
    ::close(fd);
}
