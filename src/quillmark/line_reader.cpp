// Blocks of whole lines from a file descriptor.
#include "quillmark/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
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

// Moves the block's bytes into a buffer of `capacity` (at least block.size) bytes.
void grow(line_block& block, std::size_t capacity) {
    // Huge pages: a long line costs few page faults.
    std::unique_ptr<char[], free_deleter> bytes(static_cast<char*>(huge_page_alloc(capacity)));
    if (block.size > 0) std::memcpy(bytes.get(), block.bytes.get(), block.size);
    block.bytes = std::move(bytes);
    block.capacity = capacity;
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
    if (block.capacity < ask) grow(block, ask);
    if (block.capacity < reader.carry.size()) grow(block, reader.carry.size() + ask);
    std::copy(reader.carry.begin(), reader.carry.end(), block.bytes.get());
    block.size = reader.carry.size();
    reader.carry.clear();
    std::size_t clean = 0;  // bytes[0, clean) are known to hold no line break
    while (!reader.at_end) {
        // Room for at least half a read, else the block doubles (a line longer than a block).
        if (block.capacity - block.size < std::max<std::size_t>(ask / 2, 1)) {
            grow(block, std::max(block.capacity * 2, block.size + ask));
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
