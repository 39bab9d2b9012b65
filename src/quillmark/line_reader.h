// Lines of a file: blocks of whole lines read with large read(2) calls, and the lines of a
// block split in place at "\n", "\r" and "\r\n", without copy or allocation per line.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "quillmark/huge_pages.h"

namespace quillmark {

// Bytes asked of the operating system per read; a longer line grows the block.
inline constexpr std::size_t line_reader_block = 1 << 19;

// Where the bytes come from: puts up to `room` (at least 1) bytes at `into` and returns how
// many, 0 at the end of the input; throws std::system_error when reading fails.
using read_fn = std::function<std::size_t(char* into, std::size_t room)>;

// read(2) on `fd`, repeated when a signal interrupts it.
read_fn read_from_fd(int fd);

// A buffer of whole lines; grows when a line does not fit, and is reused from block to block.
struct line_block {
    huge_page_array<char> bytes;
    std::size_t capacity = 0;
    std::size_t size = 0;
    std::string_view text() const { return {bytes.get(), size}; }
};

// The reading state of one input: where its bytes come from, how many to ask for at a time
// (at least 1), the start of a line that the last block could not hold whole, and a buffer
// that a block grown for a long line gave back: the next block that must grow past the
// block size takes it when it is large enough, instead of new memory.
struct block_reader {
    read_fn read;
    std::size_t block_size = line_reader_block;
    std::vector<char> carry{};
    bool at_end = false;
    line_block spare{};
};

// Reads the next block of whole lines into `block`: it ends with a line break, or at the end
// of the input with the last line. Never splits a "\r\n". A line longer than the block size
// grows the block until it fits. Returns false, with an empty block, once the input is used
// up. Throws what reader.read throws (std::system_error with the operating system's reason),
// and std::bad_alloc when a line outgrows the memory there is.
bool read_block(block_reader& reader, line_block& block);

// True when `block` grew past `block_size` for a long line.
inline bool grew(const line_block& block, std::size_t block_size) {
    return block.capacity > std::max<std::size_t>(block_size, 1);
}

// Calls on_line(std::string_view) for every line of `block`, without its line break; the
// bytes after the last line break form a last line.
template <class OnLine>
void split_lines(std::string_view block, OnLine&& on_line) {
    const char* p = block.data();
    const char* const end = p + block.size();
    while (p < end) {
        const std::size_t rest = static_cast<std::size_t>(end - p);
        const auto* lf = static_cast<const char*>(std::memchr(p, '\n', rest));
        // A "\r" before the "\n" ends the line first.
        const auto* cr = static_cast<const char*>(
            std::memchr(p, '\r', lf ? static_cast<std::size_t>(lf - p) : rest));
        const char* const stop = cr ? cr : lf;
        if (!stop) {
            on_line(std::string_view(p, rest));
            return;
        }
        on_line(std::string_view(p, static_cast<std::size_t>(stop - p)));
        p = stop + 1;
        if (stop == cr && p < end && *p == '\n') ++p;
    }
}

// Calls on_line for every line of the file open at `fd`, in order.
template <class OnLine>
void for_each_line(int fd, OnLine&& on_line) {
    block_reader reader{read_from_fd(fd)};
    line_block block;
    while (read_block(reader, block)) split_lines(block.text(), on_line);
}

}  // namespace quillmark
