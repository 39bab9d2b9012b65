// Streams the lines of a file descriptor: one buffered read(2) per large block, lines split
// in place at "\n", "\r" and "\r\n", no copy and no allocation per line.
#pragma once

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace quillmark {

// Bytes asked of each read(2); a line longer than this grows the buffer.
inline constexpr std::size_t line_reader_block = 1 << 20;

// Calls on_line(std::string_view) for every line of `fd`, in order, without its line break.
// The bytes after the last line break form a last line. Throws std::system_error with the
// operating system's reason when a read fails.
template <class OnLine>
void for_each_line(int fd, OnLine&& on_line) {
    std::vector<char> buffer(line_reader_block);
    std::size_t begin = 0, end = 0;  // unconsumed bytes are buffer[begin, end)
    std::size_t clean = 0;           // buffer[begin, begin + clean) holds no line break
    bool after_cr = false;           // the last line ended at "\r": a "\n" next belongs to it
    for (;;) {
        while (begin < end) {
            const char* const line = buffer.data() + begin;
            if (after_cr) {
                after_cr = false;
                if (*line == '\n') {
                    ++begin;
                    continue;
                }
            }
            const char* const from = line + clean;
            const std::size_t rest = end - begin - clean;
            const auto* lf = static_cast<const char*>(std::memchr(from, '\n', rest));
            // A "\r" before the "\n" ends the line first.
            const auto* cr = static_cast<const char*>(
                std::memchr(from, '\r', lf ? static_cast<std::size_t>(lf - from) : rest));
            const char* const stop = cr ? cr : lf;
            if (!stop) {
                clean = end - begin;  // a partial line: read on, and do not scan it again
                break;
            }
            on_line(std::string_view(line, static_cast<std::size_t>(stop - line)));
            begin += static_cast<std::size_t>(stop - line) + 1;
            clean = 0;
            after_cr = (stop == cr);
        }
        // Keep the partial line at the front and make room for the next block.
        if (begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        if (buffer.size() - end < line_reader_block / 2) buffer.resize(buffer.size() * 2);
        ssize_t n;
        do {
            n = ::read(fd, buffer.data() + end, buffer.size() - end);
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read failed");
        if (n == 0) break;
        end += static_cast<std::size_t>(n);
    }
    if (end > begin) on_line(std::string_view(buffer.data() + begin, end - begin));
}

}  // namespace quillmark
