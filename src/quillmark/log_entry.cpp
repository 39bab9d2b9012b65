// Turns one Haproxy HTTP log line into its seven report fields with a hand-written scanner
// that follows the log pattern element by element (the pattern and its PCRE2 matcher are in
// log_entry_regex.cpp).
#include "quillmark/log_entry.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace quillmark {

// ---------------------------------------------------------------------------------------------
// Byte classes of the pattern's elements, one byte at a time (table) and 16 at a time (SSE2).
// ---------------------------------------------------------------------------------------------
namespace {

enum : std::uint16_t {
    k_space = 1 << 0,       // \s
    k_digit = 1 << 1,       // \d
    k_word = 1 << 2,        // \w
    k_not_space = 1 << 3,   // \S, every byte >= 0x80 included
    k_client = 1 << 4,      // [\s\.\d]
    k_day = 1 << 5,         // [/\w]
    k_clock = 1 << 6,       // [\.:\d]
    k_name = 1 << 7,        // [\._\w-]; excludes "<", which is why (?!\<NOSRV>) never decides
    k_status = 1 << 8,      // [\d-]
    k_upper = 1 << 9,       // [A-Z]
    k_target = 1 << 10,     // [^\s\?]
    k_slash = 1 << 11,      // "/"
};

constexpr std::uint16_t classes_of(unsigned c) {
    const bool space = c == ' ' || (c >= '\t' && c <= '\r');
    const bool digit = c >= '0' && c <= '9';
    const bool upper = c >= 'A' && c <= 'Z';
    const bool word = digit || upper || (c >= 'a' && c <= 'z') || c == '_';
    std::uint16_t bits = 0;
    if (space) bits |= k_space;
    if (digit) bits |= k_digit;
    if (word) bits |= k_word;
    if (!space) bits |= k_not_space;
    if (space || c == '.' || digit) bits |= k_client;
    if (c == '/' || word) bits |= k_day;
    if (c == '.' || c == ':' || digit) bits |= k_clock;
    if (c == '.' || c == '-' || word) bits |= k_name;
    if (c == '-' || digit) bits |= k_status;
    if (upper) bits |= k_upper;
    if (!space && c != '?') bits |= k_target;
    if (c == '/') bits |= k_slash;
    return bits;
}

constexpr std::array<std::uint16_t, 256> k_classes = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned c = 0; c < 256; ++c) table[c] = classes_of(c);
    return table;
}();

bool is(const unsigned char* b, std::size_t i, std::uint16_t cls) {
    return (k_classes[b[i]] & cls) != 0;
}

__m128i bytes_in(__m128i v, char lo, char hi) {
    const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(lo));
    return _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(static_cast<char>(hi - lo))),
                          shifted);
}

__m128i bytes_equal(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }

// Blank, or tab to carriage return: the bytes 9 to 13 become -128 to -124 as signed bytes.
__m128i spaces(__m128i v) {
    const __m128i shifted = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - '\t')));
    return _mm_or_si128(bytes_equal(v, ' '), _mm_cmplt_epi8(shifted, _mm_set1_epi8(-123)));
}

__m128i words(__m128i v) {
    const __m128i letters = bytes_in(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
    return _mm_or_si128(_mm_or_si128(bytes_in(v, '0', '9'), letters), bytes_equal(v, '_'));
}

// Lanes of `v` in class `Cls` as 0xFF bytes: the same sets as k_classes.
template <std::uint16_t Cls>
__m128i members(__m128i v) {
    static_assert(Cls == k_space || Cls == k_digit || Cls == k_client || Cls == k_day ||
                  Cls == k_clock || Cls == k_name || Cls == k_status || Cls == k_upper ||
                  Cls == k_slash);
    if constexpr (Cls == k_space) return spaces(v);
    if constexpr (Cls == k_digit) return bytes_in(v, '0', '9');
    if constexpr (Cls == k_client) {
        return _mm_or_si128(_mm_or_si128(spaces(v), bytes_equal(v, '.')), bytes_in(v, '0', '9'));
    }
    if constexpr (Cls == k_day) return _mm_or_si128(words(v), bytes_equal(v, '/'));
    if constexpr (Cls == k_clock) return _mm_or_si128(bytes_in(v, '0', ':'), bytes_equal(v, '.'));
    if constexpr (Cls == k_name) {
        return _mm_or_si128(_mm_or_si128(words(v), bytes_equal(v, '.')), bytes_equal(v, '-'));
    }
    if constexpr (Cls == k_status) {
        return _mm_or_si128(bytes_in(v, '0', '9'), bytes_equal(v, '-'));
    }
    if constexpr (Cls == k_upper) return bytes_in(v, 'A', 'Z');
    if constexpr (Cls == k_slash) return bytes_equal(v, '/');
}

// The `count` (0 to 64) lowest bits.
constexpr std::uint64_t low_bits(std::size_t count) {
    return ((std::uint64_t{1} << (count & 63)) - 1) | (std::uint64_t{0} - (count >> 6));
}

// Bit i set when byte s + i is in class `Cls`, for the line's bytes among s .. s + 15.
template <std::uint16_t Cls>
[[gnu::always_inline]] inline unsigned bits16(const unsigned char* b, std::size_t n,
                                              std::size_t s) {
    auto bits_at = [](const unsigned char* at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return static_cast<unsigned>(_mm_movemask_epi8(members<Cls>(v)));
    };
    if (n - s >= 16) [[likely]] return bits_at(b + s);
    if (n >= 16) return bits_at(b + n - 16) >> (s - (n - 16));  // never reads past the line
    unsigned bits = 0;
    for (std::size_t i = s; i < n; ++i) {
        if (is(b, i, Cls)) bits |= 1u << (i - s);
    }
    return bits;
}

// The same for the `length` bytes from `s`, at most 64.
template <std::uint16_t Cls>
[[gnu::always_inline]] inline std::uint64_t bits64(const unsigned char* b, std::size_t n,
                                                   std::size_t s, std::size_t length) {
    if (length <= 16) [[likely]] return bits16<Cls>(b, n, s) & ((1u << length) - 1);
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < length; i += 16) {
        bits |= std::uint64_t{bits16<Cls>(b, n, s + i)} << i;
    }
    return bits & low_bits(length);
}

// Position of the first ":" from `from` on, or `n`. The colons of a usual line are close
// together, so the first 32 bytes are searched here rather than through a library call.
std::size_t next_colon(const unsigned char* b, std::size_t n, std::size_t from) {
    if (from >= n) return n;
    for (int chunk = 0; chunk < 2 && n - from >= 16; ++chunk, from += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + from));
        const auto hits = static_cast<unsigned>(_mm_movemask_epi8(bytes_equal(v, ':')));
        if (hits != 0) return from + static_cast<std::size_t>(std::countr_zero(hits));
    }
    const void* colon = std::memchr(b + from, ':', n - from);
    return colon ? static_cast<const unsigned char*>(colon) - b : n;
}

std::string_view view(const unsigned char* b, std::size_t from, std::size_t to) {
    return {reinterpret_cast<const char*>(b) + from, to - from};
}

constexpr std::size_t k_none = static_cast<std::size_t>(-1);

// Start of the syslog time "\w\w\w\s+\d+\s\d\d:" whose ":" is at `colon`, or k_none. Read
// backwards the runs are maximal too, so at most one start fits; and a later ":" always gives
// a later start. The runs read lie between the previous ":" and this one.
std::size_t syslog_time_start(const unsigned char* b, std::size_t colon) {
    if (colon < 8 || !is(b, colon - 1, k_digit) || !is(b, colon - 2, k_digit) ||
        !is(b, colon - 3, k_space)) {
        return k_none;
    }
    std::size_t i = colon - 3;
    const std::size_t digits_end = i;
    while (i > 0 && is(b, i - 1, k_digit)) --i;
    if (i == digits_end) return k_none;
    const std::size_t spaces_end = i;
    while (i > 0 && is(b, i - 1, k_space)) --i;
    if (i == spaces_end || i < 3) return k_none;
    if (!is(b, i - 1, k_word) || !is(b, i - 2, k_word) || !is(b, i - 3, k_word)) return k_none;
    return i - 3;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Element-by-element scanner: decides every line that the fast path below leaves open.
//
// It walks the pattern element by element. Every run of a class stops at a byte that the class
// excludes and that the next element needs, so an attempt at one start position never
// backtracks: it either matches or fails at one place, and the groups are those any greedy
// leftmost matcher gives. The start positions are found through the first ":" of the syslog
// time, read backwards, so the bytes before a start are only looked at near a ":".
// ---------------------------------------------------------------------------------------------
namespace {

// One attempt at one start position: the bytes and how far the attempt has got.
struct attempt {
    const unsigned char* b;
    std::size_t n;
    std::size_t p;

    bool byte(unsigned char c) {
        if (p >= n || b[p] != c) return false;
        ++p;
        return true;
    }
    bool one(std::uint16_t cls) {
        if (p >= n || !is(b, p, cls)) return false;
        ++p;
        return true;
    }
    // A greedy run of `cls` of at least `min` bytes.
    bool run(std::uint16_t cls, std::size_t min = 1) {
        const std::size_t from = p;
        while (p < n && is(b, p, cls)) ++p;
        return p - from >= min;
    }
    // [^:]*: -- everything up to and including the next ":".
    bool through_colon() {
        p = next_colon(b, n, p);
        return byte(':');
    }
    bool take(std::size_t from, std::string_view& field) const {
        field = view(b, from, p);
        return true;
    }
};

// From just after the first ":" of the syslog time through the white space after the client.
bool syslog_part(attempt& a, std::size_t start, log_entry& e) {
    if (!(a.one(k_digit) && a.one(k_digit) && a.byte(':') && a.one(k_digit) &&
          a.one(k_digit) && a.take(start, e.timestamp))) {
        return false;
    }
    if (!(a.one(k_space) && a.through_colon())) return false;
    const std::size_t client = a.p;
    return a.run(k_client) && a.byte(':') && a.run(k_digit) && a.take(client, e.client) &&
           a.one(k_space);
}

// "[22/Feb/2022:10:00:00.123] fe-main "
bool accept_date_part(attempt& a, log_entry& e) {
    if (!a.byte('[')) return false;
    const std::size_t date = a.p;
    if (!(a.run(k_day) && a.take(date, e.date) && a.byte(':'))) return false;
    const std::size_t time = a.p;
    return a.run(k_clock) && a.take(time, e.time) && a.byte(']') && a.one(k_space) &&
           a.run(k_not_space) && a.one(k_space);
}

// "web/web1 0/0/1/20/21 503 "
bool server_part(attempt& a, log_entry& e) {
    const std::size_t url = a.p;
    if (!(a.run(k_name) && a.byte('/') && a.run(k_name) && a.take(url, e.url) &&
          a.one(k_space))) {
        return false;
    }
    for (int timer = 0; timer < 4; ++timer) {
        if (!(a.run(k_status) && a.byte('/'))) return false;
    }
    if (!(a.run(k_status) && a.one(k_space))) return false;
    const std::size_t status = a.p;
    return a.run(k_status) && a.take(status, e.statuscode) && a.one(k_space);
}

// "212 - - ---- 3/3/0/0/0 0/0 "
bool stats_part(attempt& a) {
    if (!(a.run(k_digit) && a.one(k_space))) return false;
    for (int token = 0; token < 3; ++token) {
        if (!(a.run(k_not_space) && a.one(k_space))) return false;
    }
    for (int counter = 0; counter < 4; ++counter) {
        if (!(a.run(k_digit) && a.byte('/'))) return false;
    }
    return a.run(k_digit) && a.one(k_space) && a.run(k_digit) && a.byte('/') &&
           a.run(k_digit) && a.one(k_space);
}

// "\"GET /api/items?id=7 " -- the target up to "?" or white space, then the white space after
// the rest of the target.
bool request_part(attempt& a, log_entry& e) {
    if (!(a.byte('"') && a.run(k_upper) && a.one(k_space))) return false;
    const std::size_t target = a.p;
    return a.run(k_target) && a.take(target, e.backend) && a.run(k_not_space, 0) &&
           a.one(k_space);
}

// The attempt whose syslog time starts at `start` and has its first ":" at `colon`.
bool match_elementwise(const unsigned char* b, std::size_t n, std::size_t colon,
                       std::size_t start, log_entry& e) {
    attempt a{b, n, colon + 1};
    return syslog_part(a, start, e) && accept_date_part(a, e) && server_part(a, e) &&
           stats_part(a) && request_part(a, e);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fast path for a line in the usual layout.
//
// Element by element, each position depends on where the run before it ended, and run lengths
// vary from line to line, so the scanner above pays a mispredicted branch for most of its
// thirty-odd runs. From the client's port on, every element of the pattern ends at a single
// white-space byte and no element holds one; so this path first finds the white space that ends
// each field, all at once, and then checks each field's bytes against its elements, each field
// independently of the others. When it finds a match, the groups are the scanner's; when
// anything is unusual it gives up and the scanner decides.
// ---------------------------------------------------------------------------------------------
namespace {

constexpr std::size_t k_fields = 14;   // the fields from the port to the request target
constexpr std::size_t k_window = 64;   // a longer field is left to the scanner
constexpr std::size_t k_reach = 512;   // so is a line whose request target ends further on

// Whether bits from .. to - 1 are all set, and there is at least one.
bool all_set(std::uint64_t bits, std::size_t from, std::size_t to) {
    const std::uint64_t want = low_bits(to) & ~low_bits(from);
    return from < to && (bits & want) == want;
}

// Whether exactly `Count` bits are set (std::popcount is a library call on baseline x86-64).
template <int Count>
bool has_bits(std::uint64_t bits) {
    bool enough = true;
    for (int i = 0; i < Count; ++i) {
        enough &= bits != 0;
        bits &= bits - 1;
    }
    return enough && bits == 0;
}

// A field of one or more bytes of `Cls`: the client, the port, the status code, the byte count.
template <std::uint16_t Cls>
[[gnu::always_inline]] inline bool plain_field(const unsigned char* b, std::size_t n,
                                               std::size_t from, std::size_t to) {
    const std::size_t length = to - from;
    return length - 1 < k_window && bits64<Cls>(b, n, from, length) == low_bits(length);
}

// `Slashes` + 1 runs of one or more bytes of `Cls` joined by single "/": the timers, the
// counters, the queue counters.
template <std::uint16_t Cls, int Slashes>
[[gnu::always_inline]] inline bool slashed_field(const unsigned char* b, std::size_t n,
                                                 std::size_t from, std::size_t to) {
    const std::size_t length = to - from;
    if (length - 1 >= k_window) return false;
    const std::uint64_t slash = bits64<k_slash>(b, n, from, length);
    const std::uint64_t ends = 1 | (std::uint64_t{1} << (length - 1));
    return (bits64<Cls>(b, n, from, length) | slash) == low_bits(length) &&
           has_bits<Slashes>(slash) && (slash & ((slash >> 1) | ends)) == 0;
}

// "web/web1"
bool names_field(const unsigned char* b, std::size_t n, std::size_t from, std::size_t to) {
    const std::size_t length = to - from;
    if (length > k_window) return false;
    const std::uint64_t name = bits64<k_name>(b, n, from, length);
    const auto slash = static_cast<std::size_t>(std::countr_one(name));
    return slash > 0 && slash + 1 < length && b[from + slash] == '/' &&
           all_set(name, slash + 1, length);
}

// "[22/Feb/2022:10:00:00.123]"
bool accept_date_field(const unsigned char* b, std::size_t n, std::size_t from, std::size_t to,
                       log_entry& e) {
    const std::size_t length = to - from;
    if (length < 5 || length > k_window || b[from] != '[' || b[to - 1] != ']') return false;
    const std::uint64_t day = bits64<k_day>(b, n, from, length);
    const std::size_t colon = 1 + static_cast<std::size_t>(std::countr_one(day >> 1));
    if (colon < 2 || b[from + colon] != ':' ||
        !all_set(bits64<k_clock>(b, n, from, length), colon + 1, length - 1)) {
        return false;
    }
    e.date = view(b, from + 1, from + colon);
    e.time = view(b, from + colon + 1, to - 1);
    return true;
}

// "\"GET"
bool method_field(const unsigned char* b, std::size_t n, std::size_t from, std::size_t to) {
    const std::size_t length = to - from;
    return length <= k_window && b[from] == '"' &&
           all_set(bits64<k_upper>(b, n, from, length), 1, length);
}

// The first k_fields white-space bytes from `from` on; false when they do not all lie within
// k_reach bytes.
bool field_ends(const unsigned char* b, std::size_t n, std::size_t from,
                std::array<std::size_t, k_fields>& ends) {
    const std::size_t stop = std::min(n, from + k_reach);
    std::size_t found = 0;
    for (std::size_t s = from; s < stop; s += 64) {
        std::uint64_t bits = bits64<k_space>(b, n, s, std::min<std::size_t>(64, stop - s));
        for (; bits != 0; bits &= bits - 1) {
            ends[found] = s + static_cast<std::size_t>(std::countr_zero(bits));
            if (++found == k_fields) return true;
        }
    }
    return false;
}

// The fields after the client, each between two of `ends`.
bool usual_fields(const unsigned char* b, std::size_t n,
                  const std::array<std::size_t, k_fields>& ends, log_entry& e) {
    auto from = [&](std::size_t field) { return ends[field - 1] + 1; };
    if (!(accept_date_field(b, n, from(1), ends[1], e) && ends[2] > from(2) &&
          names_field(b, n, from(3), ends[3]) &&
          slashed_field<k_status, 4>(b, n, from(4), ends[4]) &&
          plain_field<k_status>(b, n, from(5), ends[5]) &&
          plain_field<k_digit>(b, n, from(6), ends[6]) && ends[7] > from(7) &&
          ends[8] > from(8) && ends[9] > from(9) &&
          slashed_field<k_digit, 4>(b, n, from(10), ends[10]) &&
          slashed_field<k_digit, 1>(b, n, from(11), ends[11]) &&
          method_field(b, n, from(12), ends[12]) && ends[13] > from(13) &&
          b[from(13)] != '?')) {
        return false;
    }
    e.url = view(b, from(3), ends[3]);
    e.statuscode = view(b, from(5), ends[5]);
    const void* query = std::memchr(b + from(13), '?', ends[13] - from(13));
    e.backend = view(b, from(13), query ? static_cast<const unsigned char*>(query) - b : ends[13]);
    return true;
}

// The attempt whose syslog time starts at `start` and has its first ":" at `colon`, when the
// line has the usual layout; false when unsure.
bool match_usual(const unsigned char* b, std::size_t n, std::size_t colon, std::size_t start,
                 log_entry& e) {
    if (n - colon <= 6 || !is(b, colon + 1, k_digit) || !is(b, colon + 2, k_digit) ||
        b[colon + 3] != ':' || !is(b, colon + 4, k_digit) || !is(b, colon + 5, k_digit) ||
        !is(b, colon + 6, k_space)) {
        return false;
    }
    const std::size_t tag_colon = next_colon(b, n, colon + 7);
    const std::size_t port_colon = next_colon(b, n, tag_colon + 1);
    if (port_colon >= n || !plain_field<k_client>(b, n, tag_colon + 1, port_colon)) return false;
    std::array<std::size_t, k_fields> ends;
    if (!field_ends(b, n, port_colon + 1, ends) ||
        !plain_field<k_digit>(b, n, port_colon + 1, ends[0]) || !usual_fields(b, n, ends, e)) {
        return false;
    }
    e.timestamp = view(b, start, colon + 6);
    e.client = view(b, tag_colon + 1, ends[0]);
    return true;
}

// The leftmost match when it starts at the line's first ":" and the line has the usual
// layout; false when unsure.
bool match_first_usual(const unsigned char* b, std::size_t n, log_entry& e) {
    const std::size_t colon = next_colon(b, n, 0);
    if (colon >= n) return false;
    const std::size_t start = syslog_time_start(b, colon);
    return start != k_none && match_usual(b, n, colon, start, e);
}

}  // namespace

// Why the search is linear in the line length without any bookkeeping. The fast path runs once
// and reads each byte at most a few times. For the scanner, a state is a pair (pattern element,
// position); an attempt walks its states without backtracking, and its work is the number of
// states it walks. Two attempts never share a state. If they did, going back from the shared
// state over single-byte elements (each has exactly one predecessor position) leads either to
// the attempts' distinct start colons, which is impossible, or to a run element that one
// attempt entered strictly inside the other attempt's run of the same element. Then the byte
// before that entry lies in the other's run. For most runs that byte belongs to a single-byte
// element whose class the run excludes ("[" before the date, white space before the frontend
// name, "/" between timers, ...). The three exceptions fail too: a host-and-tag run holds no
// ":", which puts the inner attempt's start colon on the second ":" of the outer attempt's time,
// where no start colon can be (it needs white space three bytes before it); a time run would
// have to hold the "[" that opens the inner date; and the rest of a target would have to hold
// the white space before the inner target. So each (element, position) pair is walked at most
// once over the whole search: the total work is at most the number of elements (about 60) times
// the line length, plus the pass over the colons and the backward reads of syslog_time_start,
// which stay between two consecutive colons.
std::optional<log_entry> parse_logline(std::string_view logline) {
    const auto* b = reinterpret_cast<const unsigned char*>(logline.data());
    const std::size_t n = logline.size();
    log_entry e;
    if (match_first_usual(b, n, e)) return e;
    for (std::size_t c = next_colon(b, n, 0); c < n; c = next_colon(b, n, c + 1)) {
        const std::size_t start = syslog_time_start(b, c);
        if (start != k_none && match_elementwise(b, n, c, start, e)) return e;
    }
    return std::nullopt;
}

}  // namespace quillmark
