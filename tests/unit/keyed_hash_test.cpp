// The keyed hash: SipHash against its published vectors, texts fed in pieces, pair hashes
// that depend on the key and on where url ends, and a key drawn anew for every table.
#include <gtest/gtest.h>

#include <string>

#include "quillmark/count_table.h"
#include "quillmark/keyed_hash.h"

using namespace quillmark;

namespace {

// The key of the published vectors: bytes 00 to 0f.
constexpr hash_key vector_key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

// Bytes 00, 01, ... up to n - 1: the messages of the published vectors.
std::string counting_bytes(std::size_t n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>(i);
    return bytes;
}

template <int c, int d>
std::uint64_t hash_of(const hash_key& key, std::string_view text) {
    siphash_stream<c, d> hash(key);
    hash.add(text);
    return hash.finish();
}

}  // namespace

TEST(SipHash, PublishedVectors) {
    EXPECT_EQ((hash_of<2, 4>(vector_key, "")), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ((hash_of<2, 4>(vector_key, counting_bytes(15))), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, PiecesHashAsTheirConcatenation) {
    const std::string text = counting_bytes(40);
    for (std::size_t a = 0; a <= text.size(); ++a) {
        for (std::size_t b = a; b <= text.size(); b += 3) {
            siphash_stream<1, 3> pieces(vector_key);
            pieces.add(std::string_view(text).substr(0, a));
            pieces.add(std::string_view(text).substr(a, b - a));
            pieces.add(std::string_view(text).substr(b));
            EXPECT_EQ(pieces.finish(), (hash_of<1, 3>(vector_key, text))) << a << " " << b;
        }
    }
}

TEST(PairHash, DependsOnTheKeyAndOnWhereTheUrlEnds) {
    const hash_key other{1, 0};
    EXPECT_NE(pair_hash(vector_key, "web/web1", "/a"), pair_hash(other, "web/web1", "/a"));
    EXPECT_NE(pair_hash(vector_key, "web/web1", "/a"), pair_hash(vector_key, "web/web1/", "a"));
    EXPECT_NE(pair_hash(vector_key, "", "x"), pair_hash(vector_key, "x", ""));
    EXPECT_EQ(pair_hash(vector_key, "web/web1", "/a"), pair_hash(vector_key, "web/web1", "/a"));
}

TEST(PairHash, EveryTableDrawsAKeyOfItsOwn) {
    // Request paths that would share slots under one table's key share none in the next run.
    const results first, second;
    EXPECT_NE(first.key, second.key);
    EXPECT_NE(random_hash_key(), random_hash_key());
    results table;
    table.key = vector_key;
    count_logline(table, "web/web1", "/a", "503");
    count_logline(table, "web/web1", "/a", "200");
    ASSERT_NE(find_counts(table, "web/web1", "/a"), nullptr);
    EXPECT_EQ(*find_counts(table, "web/web1", "/a"), (backend_counts{2, 1}));
}
