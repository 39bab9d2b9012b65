// libFuzzer target: the whole day count (reader, matching and counting threads, block pool)
// against the plainest possible count of the same bytes. The fuzzer picks the bytes and how
// they are read: the block size (down to one byte), the size of every read, a read that
// fails, and how many matching and counting threads run. The table must come out the same:
// the same pairs, in the same order, with the same counts.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quillmark/count_table.h"
#include "quillmark/day_count.h"
#include "quillmark/log_entry.h"
#include "quillmark/utf8.h"

namespace {

using quillmark::results;

constexpr std::string_view day = "22/Feb/2022";

// Every line of `text`, one at a time: a line ends at "\n", "\r" or "\r\n".
results fold_one_by_one(std::string_view text) {
    results table;
    std::string scratch;
    const auto count = [&](std::string_view line) {
        const auto entry = quillmark::parse_logline(line);
        if (!entry || entry->date != day) return;
        quillmark::count_logline(table, entry->url, quillmark::decode_utf8(entry->backend, scratch),
                                 entry->statuscode);
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        count(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) count(text.substr(start));
    return table;
}

[[noreturn]] void fail(const char* what, std::size_t n) {
    std::fprintf(stderr, "day count differs from the line-by-line count: %s (%zu)\n", what, n);
    std::abort();
}

void expect_same(const results& got, const results& expected) {
    if (got.pairs.size() != expected.pairs.size()) fail("number of pairs", got.pairs.size());
    for (std::size_t i = 0; i < got.pairs.size(); ++i) {
        const quillmark::pair_record& a = *got.pairs[i];
        const quillmark::pair_record& b = *expected.pairs[i];
        if (a.url() != b.url() || a.backend() != b.backend()) fail("pair", i);
        if (!(a.counts == b.counts)) fail("counts", i);
        if (quillmark::find_counts(got, a.url(), a.backend()) != &a.counts) fail("lookup", i);
    }
}

// The input in reads of the sizes chosen, taken in turn; read number `failing` (from 1)
// fails, when it is reached.
struct scripted_reads {
    std::string_view text;
    std::vector<std::size_t> sizes;
    std::size_t failing = 0;
    std::size_t position = 0;
    std::size_t reads = 0;
    bool failed = false;

    std::size_t operator()(char* into, std::size_t room) {
        if (++reads == failing) {
            failed = true;
            throw std::system_error(EIO, std::generic_category(), "read failed");
        }
        const std::size_t n =
            std::min({room, sizes[(reads - 1) % sizes.size()], text.size() - position});
        text.copy(into, n, position);
        position += n;
        return n;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    quillmark::day_count_config config;
    config.block_size = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::size_t>(1, 16)
                                            : input.ConsumeIntegralInRange<std::size_t>(1, 4096);
    config.matchers = input.ConsumeIntegralInRange<unsigned>(0, 3);
    config.counters = input.ConsumeIntegralInRange<unsigned>(1, 4);
    scripted_reads reads;
    const std::size_t sizes = input.ConsumeIntegralInRange<std::size_t>(1, 4);
    for (std::size_t i = 0; i < sizes; ++i) {
        reads.sizes.push_back(input.ConsumeIntegralInRange<std::size_t>(1, 300));
    }
    reads.failing = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::size_t>(1, 64) : 0;
    const std::string text = input.ConsumeRemainingBytesAsString();
    reads.text = text;

    const results expected = fold_one_by_one(text);
    try {
        const results got = quillmark::count_day(std::ref(reads), day, config);
        if (reads.failed) fail("a failed read went unnoticed", reads.reads);
        expect_same(got, expected);
    } catch (const std::system_error&) {
        if (!reads.failed) fail("a failure without a failed read", reads.reads);
    }
    return 0;
}
