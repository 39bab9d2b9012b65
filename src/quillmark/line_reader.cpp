// Blocks of whole lines from a file descriptor.
#include "quillmark/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <unistd.h>

namespace quillmark {
namespace {

// Offset just after the last line break in data[from, size), or 0 when there is none.
std::size_t after_last_break(const char* data, std::size_t from, std::size_t size) {
    const auto* lf = static_cast<const char*>(::memrchr(data + from, '\n', size - from));
    const auto* cr = static_cast<const char*>(::memrchr(data + from, '\r', size - from));
    const char* const last = std::max(lf, cr);
    return last ? static_cast<std::size_t>(last - data) + 1 : 0;
}

// Moves the block's bytes into a buffer of at least `capacity` (more than block.size) bytes:
// the reader's spare one when the block grows past the block size and the spare is large
// enough, else new memory (and a spare too small for this line is no use for later ones).
void grow(block_reader& reader, line_block& block, std::size_t capacity) {
    const bool past_block_size = capacity > std::max<std::size_t>(reader.block_size, 1);
    line_block bigger;
    if (past_block_size && reader.spare.capacity >= capacity) {
        bigger = std::exchange(reader.spare, line_block{});
    } else {
        if (past_block_size) reader.spare = line_block{};
        // Huge pages: a long line costs few page faults.
        bigger.bytes = make_huge_page_array<char>(capacity);
        bigger.capacity = capacity;
    }
    if (block.size > 0) std::memcpy(bigger.bytes.get(), block.bytes.get(), block.size);
    bigger.size = block.size;
    block = std::move(bigger);
}

}  // namespace

read_fn read_from_fd(int fd) {
    return [fd](char* into, std::size_t room) -> std::size_t {
        for (;;) {
            const ssize_t n = ::read(fd, into, room);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read failed");
        }
    };
}

bool read_block(block_reader& reader, line_block& block) {
    const std::size_t ask = std::max<std::size_t>(reader.block_size, 1);
    // The block may come from another reader's use: only its buffer is kept, never its bytes.
    block.size = 0;
    if (block.capacity < std::max(ask, reader.carry.size())) {
        grow(reader, block, reader.carry.size() <= ask ? ask : reader.carry.size() + ask);
    }
    std::copy(reader.carry.begin(), reader.carry.end(), block.bytes.get());
    block.size = reader.carry.size();
    reader.carry.clear();
    std::size_t clean = 0;  // bytes[0, clean) are known to hold no line break
    while (!reader.at_end) {
        // Room for at least half a read, else the block doubles (a line longer than a block).
        if (block.capacity - block.size < std::max<std::size_t>(ask / 2, 1)) {
            grow(reader, block, std::max(block.capacity * 2, block.size + ask));
        }
        char* const data = block.bytes.get();
        const std::size_t n = reader.read(data + block.size, block.capacity - block.size);
        if (n == 0) {
            reader.at_end = true;
            break;
        }
        block.size += n;
        // A "\r" at the very end may yet be followed by its "\n": keep it for the next block.
        const std::size_t searchable = data[block.size - 1] == '\r' ? block.size - 1 : block.size;
        const std::size_t cut = after_last_break(data, clean, searchable);
        if (cut > 0) {
            reader.carry.assign(data + cut, data + block.size);
            block.size = cut;
            return true;
        }
        clean = searchable;
    }
    return block.size > 0;
}

}  // namespace quillmark
