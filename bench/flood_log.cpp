// flood_log: the hash-flooding case of the benchmark. Writes a log in which every line of the
// day is a new (url, request path) pair, and can pick the paths so that they crowd into a few
// slots of the count table under one fixed hash key, as someone who knew the key could pick
// the requests they send.
//
//   flood_log --lines N [--colliding] > FILE   paths that crowd together under the zero key,
//                                              or (without --colliding) ordinary ones
//   flood_log --time FILE                      counts FILE's day twice, under the zero key and
//                                              under a random key, and prints the seconds
//
// quillmark draws its key at random in every run, so for the quillmark binary both files are
// alike; --time shows what a key known in advance would have cost.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "quillmark/count_table.h"
#include "quillmark/day_count.h"

namespace {

constexpr std::string_view day = "22/Feb/2022";
constexpr std::string_view url = "web/web1";
constexpr quillmark::hash_key zero_key{};

// Slots of a count table for as many pairs as the flood brings, and the few of them that
// the colliding paths are picked to fall into: every insert then probes past all of those
// before it.
constexpr std::uint64_t slot_mask = (1u << 18) - 1;

std::string line_for(std::string_view path) {
    std::string line = "Feb 22 10:00:00 lb1 haproxy[1234]: 10.0.0.1:51234 [";
    line += day;
    line += ":10:00:00.123] fe-main ";
    line += url;
    line += " 0/0/1/20/21 503 212 - - ---- 3/3/0/0/0 0/0 \"GET ";
    line += path;
    line += " HTTP/1.1\"\n";
    return line;
}

int write_log(std::uint64_t lines, bool colliding) {
    const std::uint64_t window = std::max<std::uint64_t>(lines / 8, 1);
    std::uint64_t nonce = 0;
    std::string out;
    for (std::uint64_t n = 0; n < lines; ++n) {
        std::string path;
        do {
            path = "/item/" + std::to_string(n) + "-" + std::to_string(nonce++ % 1000000);
        } while (colliding && (quillmark::pair_hash(zero_key, url, path) & slot_mask) >= window);
        out += line_for(path);
        if (out.size() > (1 << 20)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

double seconds_to_count(const char* path, const quillmark::hash_key& key) {
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) {
        std::perror(path);
        std::exit(1);
    }
    quillmark::day_count_config config = quillmark::day_count_config_for(quillmark::allowed_cpus());
    config.key = key;
    const auto start = std::chrono::steady_clock::now();
    const quillmark::results table = quillmark::count_day(quillmark::read_from_fd(fd), day, config);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    ::close(fd);
    std::fprintf(stderr, "%zu pairs\n", table.pairs.size());
    return spent.count();
}

int usage() {
    std::fputs("usage: flood_log --lines N [--colliding] | flood_log --time FILE\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--time") == 0) {
        const double fixed = seconds_to_count(argv[2], zero_key);
        const double random = seconds_to_count(argv[2], quillmark::random_hash_key());
        std::printf("zero key %.3f s, random key %.3f s\n", fixed, random);
        return 0;
    }
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--lines") == 0) {
        const bool colliding = argc == 4 && std::strcmp(argv[3], "--colliding") == 0;
        if (argc == 4 && !colliding) return usage();
        return write_log(std::strtoull(argv[2], nullptr, 10), colliding);
    }
    return usage();
}
