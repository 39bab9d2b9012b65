// A keyed hash for tables whose keys come from outside (request paths): SipHash with a key
// drawn at random for each run, so nobody can choose texts that fall into the same slots.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quillmark {

struct hash_key {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;

    bool operator==(const hash_key&) const = default;
};

// A key from the kernel's random source (getrandom). Throws std::system_error when the
// kernel cannot give one.
hash_key random_hash_key();

// SipHash-c-d over a text fed in pieces: the hash of the pieces is the hash of their
// concatenation. SipHash-1-3 (c = 1, d = 3) is the table hash; 2-4 is the one of the
// published test vectors.
template <int c_rounds, int d_rounds>
struct siphash_stream {
    std::uint64_t v0, v1, v2, v3;
    std::uint64_t tail = 0;  // the bytes of an unfinished word, first byte lowest
    unsigned tail_bytes = 0;
    std::uint64_t length = 0;

    explicit siphash_stream(const hash_key& key) noexcept
        : v0(key.k0 ^ 0x736f6d6570736575ULL), v1(key.k1 ^ 0x646f72616e646f6dULL),
          v2(key.k0 ^ 0x6c7967656e657261ULL), v3(key.k1 ^ 0x7465646279746573ULL) {}

    void round() noexcept {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }

    void word(std::uint64_t m) noexcept {
        v3 ^= m;
        for (int i = 0; i < c_rounds; ++i) round();
        v0 ^= m;
    }

    // n bytes (0 to 8) read little-endian into the low bytes of a word. Loads of fixed size,
    // overlapping where n is not a power of two: a variable-length copy costs a call.
    static std::uint64_t load(const char* p, std::size_t n) noexcept {
        const auto byte = [p](std::size_t i) {
            return std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
        };
        if constexpr (std::endian::native == std::endian::little) {
            if (n == 8) {
                std::uint64_t m;
                std::memcpy(&m, p, 8);
                return m;
            }
            if (n >= 4) {
                std::uint32_t low, high;
                std::memcpy(&low, p, 4);
                std::memcpy(&high, p + n - 4, 4);
                return low | std::uint64_t{high} << (8 * (n - 4));
            }
            return n == 0 ? 0 : byte(0) | byte(n / 2) | byte(n - 1);
        } else {
            std::uint64_t m = 0;
            for (std::size_t i = 0; i < n; ++i) m |= byte(i);
            return m;
        }
    }

    void add(std::string_view piece) noexcept {
        length += piece.size();
        const char* p = piece.data();
        std::size_t n = piece.size();
        if (tail_bytes != 0) {
            // Complete the unfinished word first.
            const std::size_t k = std::min<std::size_t>(8 - tail_bytes, n);
            tail |= load(p, k) << (8 * tail_bytes);
            tail_bytes += static_cast<unsigned>(k);
            p += k;
            n -= k;
            if (tail_bytes < 8) return;
            word(tail);
            tail = 0;
            tail_bytes = 0;
        }
        for (; n >= 8; p += 8, n -= 8) word(load(p, 8));
        tail = load(p, n);
        tail_bytes = static_cast<unsigned>(n);
    }

    void add(std::uint64_t number) noexcept {
        char bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(number >> (8 * i));
        add(std::string_view(bytes, 8));
    }

    std::uint64_t finish() noexcept {
        word(tail | (length << 56));
        v2 ^= 0xff;
        for (int i = 0; i < d_rounds; ++i) round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

}  // namespace quillmark
