// gen_log: writes a synthetic Haproxy HTTP log, as syslog lines, to standard output, for
// benchmarking quillmark. The output depends on the flags alone: the generator uses its own
// PRNG (xoshiro256**) and its own arithmetic, so every machine and library gives the same bytes.
//
//   gen_log [--bytes N] [--pairs N] [--days N] [--first-day DD/Mon/YYYY] [--seed N]
//           [--junk-only | --long-line BYTES | --fake-prefixes]
//
// Normal mode: lines in time order over N days, a Zipf-like mix of request paths spread over
// several backends and servers, about 2% foreign syslog lines and 1% <NOSRV> lines, about 3%
// 5xx statuses. Every day holds about --pairs distinct (backend/server, path) pairs.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

constexpr std::uint64_t day_ms = 86'400'000;

struct Options {
  std::uint64_t bytes = 1ull << 30;
  std::uint64_t pairs = 266'000;
  std::int64_t days = 1;
  std::string first_day = "22/Feb/2022";
  std::uint64_t seed = 20220222;
  bool junk_only = false;
  std::uint64_t long_line = 0;  // 0 unless --long-line was given
  bool fake_prefixes = false;
};

// ---------------------------------------------------------------------------------------------
// PRNG: xoshiro256** seeded through splitmix64; nothing from <random>, whose distributions
// differ between standard libraries.

struct Rng {
  std::array<std::uint64_t, 4> s;
};

std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

Rng make_rng(std::uint64_t seed) {
  Rng r{};
  for (auto& w : r.s) w = splitmix64(seed);
  return r;
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

std::uint64_t next(Rng& r) {
  auto& s = r.s;
  const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
  const std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

// A whole number in [0, n), by the multiply-shift method (the tiny bias does not matter here).
std::uint64_t below(Rng& r, std::uint64_t n) {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next(r)) * n) >> 64);
}

std::uint64_t between(Rng& r, std::uint64_t lo, std::uint64_t hi) { return lo + below(r, hi - lo + 1); }

double unit(Rng& r) { return static_cast<double>(next(r) >> 11) * 0x1.0p-53; }

bool chance(Rng& r, double p) { return unit(r) < p; }

// ---------------------------------------------------------------------------------------------
// Output: lines are built in one big buffer that goes out in large unbuffered writes.

struct Out {
  std::vector<char> buf = std::vector<char>(16u << 20);
  std::size_t len = 0;
  std::uint64_t total = 0;  // bytes handed to put* so far
};

void flush(Out& o) {
  if (o.len == 0) return;
  if (std::fwrite(o.buf.data(), 1, o.len, stdout) != o.len) {
    std::perror("gen_log: write");
    std::exit(1);
  }
  o.len = 0;
}

// Large texts (the long line) are copied in pieces, so the buffer never grows.
void put(Out& o, std::string_view s) {
  o.total += s.size();
  while (!s.empty()) {
    if (o.len == o.buf.size()) flush(o);
    const std::size_t n = std::min(s.size(), o.buf.size() - o.len);
    std::memcpy(o.buf.data() + o.len, s.data(), n);
    o.len += n;
    s.remove_prefix(n);
  }
}

void put_char(Out& o, char c) { put(o, std::string_view(&c, 1)); }

void put_uint(Out& o, std::uint64_t v) {
  char tmp[24];
  const auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
  put(o, std::string_view(tmp, static_cast<std::size_t>(res.ptr - tmp)));
}

void put_int(Out& o, std::int64_t v) {
  if (v < 0) put_char(o, '-');
  put_uint(o, static_cast<std::uint64_t>(v < 0 ? -v : v));
}

// Zero-padded to `width` digits.
void put_padded(Out& o, std::uint64_t v, int width) {
  char tmp[24];
  for (int i = width - 1; i >= 0; --i, v /= 10) tmp[i] = static_cast<char>('0' + v % 10);
  put(o, std::string_view(tmp, static_cast<std::size_t>(width)));
}

// Leaves room for one ordinary line, so each line is one contiguous copy into the buffer.
void make_room(Out& o) {
  if (o.buf.size() - o.len < (64u << 10)) flush(o);
}

// ---------------------------------------------------------------------------------------------
// Calendar (proleptic Gregorian, days since 1970-01-01).

constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {era * 400 + yoe + (m <= 2), m, d};
}

// Reads "22/Feb/2022" (two-digit day, English month abbreviation, four-digit year).
std::int64_t parse_day(std::string_view t) {
  if (t.size() != 11 || t[2] != '/' || t[6] != '/') throw std::invalid_argument("want DD/Mon/YYYY");
  const auto month = std::find(month_names.begin(), month_names.end(), t.substr(3, 3));
  if (month == month_names.end()) throw std::invalid_argument("unknown month");
  unsigned d = 0, y = 0;
  const auto rd = std::from_chars(t.data(), t.data() + 2, d);
  const auto ry = std::from_chars(t.data() + 7, t.data() + 11, y);
  if (rd.ptr != t.data() + 2 || ry.ptr != t.data() + 11 || d < 1 || d > 31 || y < 1)
    throw std::invalid_argument("bad day or year");
  const auto m = static_cast<unsigned>(month - month_names.begin()) + 1;
  const std::int64_t z = days_from_civil(y, m, d);
  const Civil back = civil_from_days(z);
  if (back.m != m || back.d != d) throw std::invalid_argument("no such day");
  return z;
}

// The two ways a day is written in a line: the accept date and the syslog stamp.
struct DayText {
  std::string accept;  // "22/Feb/2022"
  std::string syslog;  // "Feb 22", or "Feb  6" with a blank-padded day
};

DayText day_text(std::int64_t z) {
  const Civil c = civil_from_days(z);
  char a[32], s[16];
  std::snprintf(a, sizeof a, "%02u/%s/%04lld", c.d, month_names[c.m - 1].data(),
                static_cast<long long>(c.y));
  std::snprintf(s, sizeof s, "%s %2u", month_names[c.m - 1].data(), c.d);
  return {a, s};
}

// ---------------------------------------------------------------------------------------------
// Traffic model: backends, their servers, and the ranked list of request paths.

enum class Kind { web, api, files, search, auth, admin };

struct Backend {
  std::string_view name;
  Kind kind;
  double path_share;  // share of the distinct paths routed here
  std::vector<std::string_view> servers;
};

// One server per backend misbehaves more than the others: it gets extra 5xx.
const std::vector<Backend>& backends() {
  static const std::vector<Backend> all = {
      {"web", Kind::web, 0.34, {"web1", "web2", "web3", "web4", "web5", "web6"}},
      {"api", Kind::api, 0.34, {"api-1", "api-2", "api-3", "api-4", "api-5", "api-6", "api-7", "api-8"}},
      {"static", Kind::files, 0.20, {"st.eu-1", "st.eu-2", "st_us.1"}},
      {"search", Kind::search, 0.06, {"search-a", "search-b", "search-c"}},
      {"auth", Kind::auth, 0.03, {"auth1", "auth2"}},
      {"admin_panel", Kind::admin, 0.03, {"admin.1"}},
  };
  return all;
}

constexpr std::string_view bad_server = "api-3";

constexpr std::array<std::string_view, 48> words = {
    "red",     "blue",    "green",   "shoe",    "boot",    "shirt",  "lamp",   "chair",
    "table",   "phone",   "cable",   "garden",  "kitchen", "winter", "summer", "sale",
    "coffee",  "tea",     "book",    "guide",   "review",  "river",  "stone",  "cloud",
    "rocket",  "bike",    "camera",  "laptop",  "desk",    "mirror", "candle", "rug",
    "jacket",  "scarf",   "glove",   "watch",   "ring",    "pearl",  "silver", "gold",
    "classic", "premium", "outdoor", "indoor",  "mini",    "max",    "pro",    "lite"};

std::string_view word(Rng& r) { return words[below(r, words.size())]; }

struct Path {
  std::string text;
  std::uint8_t backend;
  std::uint8_t servers;  // servers 0..servers-1 of its backend serve it (all but maybe the last path)
  bool flaky;            // a path with a high share of 5xx
  std::uint32_t first_pair;  // index of (this path, server 0) among all pairs
};

std::string templated_path(Rng& r, Kind kind, std::uint64_t i) {
  const std::string n = std::to_string(i);
  const std::string a(word(r)), b(word(r));
  switch (kind) {
    case Kind::web:
      switch (below(r, 3)) {
        case 0: return "/products/" + n + "-" + a + "-" + b;
        case 1: return "/c/" + a + "/" + b + "/" + n;
        default: return "/blog/" + std::to_string(2015 + below(r, 8)) + "/" + n + "-" + a + "-" + b;
      }
    case Kind::api:
      switch (below(r, 4)) {
        case 0: return "/api/v1/users/" + n;
        case 1: return "/api/v1/orders/" + n + "/items";
        case 2: return "/api/v2/products/" + n + "/reviews";
        default: return "/api/v1/carts/" + n + "/" + a;
      }
    case Kind::files:
      switch (below(r, 3)) {
        case 0: return "/static/img/" + n + ".jpg";
        case 1: return "/static/js/chunk." + n + "." + a + ".js";
        default: return "/assets/fonts/" + a + "-" + n + ".woff2";
      }
    case Kind::search: return "/search/suggest/" + a + "/" + n;
    case Kind::auth: return "/auth/sso/" + n + "/callback";
    case Kind::admin: return "/admin/reports/" + n;
  }
  return "/";
}

std::size_t pick_backend(Rng& r) {
  double u = unit(r);
  const auto& all = backends();
  for (std::size_t b = 0; b + 1 < all.size(); ++b) {
    if (u < all[b].path_share) return b;
    u -= all[b].path_share;
  }
  return all.size() - 1;
}

// The most requested paths, ahead of the generated ones.
const std::vector<std::pair<std::string_view, std::size_t>>& head_paths() {
  static const std::vector<std::pair<std::string_view, std::size_t>> head = {
      {"/", 0},
      {"/favicon.ico", 2},
      {"/api/v1/health", 1},
      {"/static/css/main.css", 2},
      {"/static/js/app.js", 2},
      {"/api/v1/session", 1},
      {"/search", 3},
      {"/auth/login", 4},
      {"/products", 0},
      {"/api/v1/cart", 1},
      {"/robots.txt", 0},
      {"/admin/", 5},
  };
  return head;
}

// Paths in popularity order until their (server, path) pairs number `pairs`.
std::vector<Path> make_paths(Rng& r, std::uint64_t pairs) {
  std::vector<Path> paths;
  std::unordered_set<std::string> seen;
  std::uint64_t count = 0;
  auto add = [&](std::string text, std::size_t b) {
    if (count >= pairs || !seen.insert(text).second) return;
    const auto n = std::min<std::uint64_t>(backends()[b].servers.size(), pairs - count);
    const bool flaky = paths.size() >= 20 && chance(r, 0.03);
    paths.push_back({std::move(text), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(n),
                     flaky, static_cast<std::uint32_t>(count)});
    count += n;
  };
  for (const auto& [text, b] : head_paths()) add(std::string(text), b);
  for (std::uint64_t i = 1; count < pairs; ++i) {
    const std::size_t b = pick_backend(r);
    add(templated_path(r, backends()[b].kind, i), b);
  }
  return paths;
}

// Cumulative Zipf weights (exponent 1) over path ranks, for sampling by binary search.
std::vector<double> zipf_cdf(std::size_t n) {
  std::vector<double> cdf(n);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) cdf[i] = sum += 1.0 / static_cast<double>(i + 1);
  for (auto& c : cdf) c /= sum;
  return cdf;
}

std::size_t zipf_pick(Rng& r, const std::vector<double>& cdf) {
  const auto it = std::upper_bound(cdf.begin(), cdf.end(), unit(r));
  return std::min<std::size_t>(static_cast<std::size_t>(it - cdf.begin()), cdf.size() - 1);
}

std::vector<std::string> make_clients(Rng& r, std::size_t n) {
  std::vector<std::string> ips(n);
  for (auto& ip : ips) {
    const bool internal = chance(r, 0.2);
    ip = internal ? "10." + std::to_string(below(r, 256)) : std::to_string(between(r, 11, 223));
    for (int k = internal ? 2 : 1; k < 4; ++k) ip += "." + std::to_string(below(r, 256));
  }
  return ips;
}

// ---------------------------------------------------------------------------------------------
// Line pieces.

struct Gen {
  Options opt;
  Rng rng;
  Out out;
  std::int64_t first_day = 0;
  std::vector<DayText> days;  // one per day, plus the day after the last (late syslog stamps)
  std::vector<Path> paths;
  std::vector<double> cdf;
  std::vector<std::string> clients;
};

const DayText& day_of(const Gen& g, std::uint64_t t_ms) {
  return g.days[std::min<std::size_t>(t_ms / day_ms, g.days.size() - 1)];
}

// "Feb 22 10:00:00 lb1 haproxy[1234]: "
void put_syslog_prefix(Gen& g, std::uint64_t t_ms, std::string_view program) {
  Out& o = g.out;
  const std::uint64_t s = t_ms / 1000 % 86400;
  put(o, day_of(g, t_ms).syslog);
  put_char(o, ' ');
  put_padded(o, s / 3600, 2);
  put_char(o, ':');
  put_padded(o, s / 60 % 60, 2);
  put_char(o, ':');
  put_padded(o, s % 60, 2);
  put(o, " lb1 ");
  put(o, program);
  put(o, ": ");
}

// "[22/Feb/2022:10:00:00.123] "
void put_accept_date(Gen& g, std::uint64_t t_ms) {
  Out& o = g.out;
  put_char(o, '[');
  put(o, day_of(g, t_ms).accept);
  put_char(o, ':');
  const std::uint64_t ms = t_ms % day_ms;
  put_padded(o, ms / 3'600'000, 2);
  put_char(o, ':');
  put_padded(o, ms / 60'000 % 60, 2);
  put_char(o, ':');
  put_padded(o, ms / 1000 % 60, 2);
  put_char(o, '.');
  put_padded(o, ms % 1000, 3);
  put(o, "] ");
}

// "10.0.0.1:51234 [22/Feb/2022:10:00:00.123] "
void put_client_and_accept(Gen& g, std::uint64_t t_ms) {
  Out& o = g.out;
  const double u = unit(g.rng);  // squared: a few clients send much of the traffic
  put(o, g.clients[static_cast<std::size_t>(u * u * static_cast<double>(g.clients.size()))]);
  put_char(o, ':');
  put_uint(o, between(g.rng, 1024, 65535));
  put_char(o, ' ');
  put_accept_date(g, t_ms);
}

// Connection counters and queues: "3/3/0/0/0 0/0 "
void put_counters(Gen& g) {
  Out& o = g.out;
  const std::uint64_t act = between(g.rng, 1, 400);
  const std::uint64_t fe = between(g.rng, 1, act);
  const std::uint64_t be = between(g.rng, 0, fe);
  const std::uint64_t srv = between(g.rng, 0, std::min<std::uint64_t>(be, 40));
  for (std::uint64_t v : {act, fe, be, srv}) {
    put_uint(o, v);
    put_char(o, '/');
  }
  put_uint(o, chance(g.rng, 0.002) ? 1 : 0);  // retries
  put(o, " 0/");
  put_uint(o, chance(g.rng, 0.01) ? between(g.rng, 1, 12) : 0);  // backend queue
  put_char(o, ' ');
}

std::string_view pick_method(Gen& g, Kind kind) {
  const double u = unit(g.rng);
  const double post = (kind == Kind::api || kind == Kind::auth) ? 0.30 : 0.02;
  if (u < post) return "POST";
  if (u < post + 0.02) return "HEAD";
  return "GET";
}

void put_query(Gen& g, Kind kind) {
  Out& o = g.out;
  Rng& r = g.rng;
  switch (below(r, 5)) {
    case 0: put(o, "?id="); put_uint(o, below(r, 100000)); break;
    case 1: put(o, "?page="); put_uint(o, between(r, 1, 40)); put(o, "&sort="); put(o, word(r)); break;
    case 2: put(o, "?q="); put(o, word(r)); put_char(o, '+'); put(o, word(r)); break;
    case 3: put(o, "?utm_source=newsletter&utm_medium=email&utm_campaign="); put(o, word(r)); break;
    default:
      put(o, kind == Kind::files ? "?v=" : "?session=");
      put_uint(o, next(r) >> 20);
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Whole lines.

struct Outcome {
  int status;
  std::string_view term;  // termination state
  std::int64_t tr;        // server response time, -1 when there was none
  std::int64_t tt;        // total time
  std::uint64_t bytes;
};

Outcome error_outcome(Rng& r) {
  const double u = unit(r);
  if (u < 0.35) return {500, "----", static_cast<std::int64_t>(between(r, 5, 400)), 0, between(r, 180, 900)};
  if (u < 0.60) return {502, "SH--", -1, 0, between(r, 180, 240)};
  if (u < 0.85) return {503, "sQ--", -1, 0, between(r, 180, 240)};
  return {504, "sH--", -1, static_cast<std::int64_t>(between(r, 30000, 30010)), between(r, 180, 240)};
}

// A heavy tail without libm: a uniform base doubled a geometric number of times (capped).
std::uint64_t heavy_tail(Rng& r, std::uint64_t lo, std::uint64_t hi, int max_doublings) {
  return between(r, lo, hi) << std::countr_zero(next(r) | (1ull << max_doublings));
}

Outcome ok_outcome(Rng& r, Kind kind) {
  const double u = unit(r);
  const auto t = static_cast<std::int64_t>(kind == Kind::files ? heavy_tail(r, 0, 6, 8) : heavy_tail(r, 3, 25, 10));
  if (u < 0.004) return {-1, "CD--", -1, static_cast<std::int64_t>(between(r, 1, 60000)), 0};
  if (u < (kind == Kind::files ? 0.30 : 0.08)) return {304, "----", t / 3, 0, between(r, 140, 260)};
  if (u < 0.135) return {404, "----", t, 0, between(r, 300, 1400)};
  if (u < 0.150) return {302, "----", t, 0, between(r, 200, 500)};
  if (u < 0.155) return {403, "----", t, 0, between(r, 200, 500)};
  return {200, "----", t, 0, heavy_tail(r, 200, 4000, 7)};
}

Outcome pick_outcome(Gen& g, const Path& p, std::string_view server) {
  double p5xx = 0.018;
  if (p.flaky) p5xx += 0.30;
  if (server == bad_server) p5xx += 0.10;
  if (chance(g.rng, p5xx)) return error_outcome(g.rng);
  return ok_outcome(g.rng, backends()[p.backend].kind);
}

// "0/0/1/20/21": request, queue, connect, response and total times.
void put_timers(Gen& g, Outcome& oc) {
  Out& o = g.out;
  const std::int64_t tq = chance(g.rng, 0.8) ? 0 : static_cast<std::int64_t>(between(g.rng, 1, 80));
  const std::int64_t tc = static_cast<std::int64_t>(below(g.rng, 3));
  if (oc.tt == 0) oc.tt = tq + tc + std::max<std::int64_t>(oc.tr, 0) + static_cast<std::int64_t>(below(g.rng, 3));
  put_int(o, tq);
  put(o, "/0/");
  put_int(o, tc);
  put_char(o, '/');
  put_int(o, oc.tr);
  put_char(o, '/');
  put_int(o, oc.tt);
  put_char(o, ' ');
}

void write_request(Gen& g, std::uint64_t t_ms, const Path& p, unsigned server) {
  Out& o = g.out;
  const Backend& b = backends()[p.backend];
  Outcome oc = pick_outcome(g, p, b.servers[server]);
  const std::uint64_t end_ms = t_ms + static_cast<std::uint64_t>(std::max<std::int64_t>(oc.tt, 0));
  make_room(o);
  put_syslog_prefix(g, end_ms, "haproxy[1234]");
  put_client_and_accept(g, t_ms);
  put(o, chance(g.rng, 0.7) ? "fe-main~ " : "fe-main ");
  put(o, b.name);
  put_char(o, '/');
  put(o, b.servers[server]);
  put_char(o, ' ');
  put_timers(g, oc);
  put_int(o, oc.status);
  put_char(o, ' ');
  put_uint(o, oc.bytes);
  put(o, " - - ");
  put(o, oc.term);
  put_char(o, ' ');
  put_counters(g);
  put_char(o, '"');
  put(o, pick_method(g, b.kind));
  put_char(o, ' ');
  put(o, p.text);
  if (chance(g.rng, 0.30)) put_query(g, b.kind);
  put(o, " HTTP/1.1\"\n");
}

// A request that no backend took: never counted by quillmark.
void write_nosrv(Gen& g, std::uint64_t t_ms) {
  static constexpr std::array<std::string_view, 6> probes = {
      "/wp-login.php", "/.env", "/phpmyadmin/index.php", "/.git/config", "/cgi-bin/luci", "/boaform/admin/formLogin"};
  Out& o = g.out;
  make_room(o);
  put_syslog_prefix(g, t_ms, "haproxy[1234]");
  put_client_and_accept(g, t_ms);
  if (chance(g.rng, 0.3)) {
    put(o, "fe-main fe-main/<NOSRV> -1/-1/-1/-1/0 400 187 - - PR-- 1/1/0/0/0 0/0 \"<BADREQ>\"\n");
    return;
  }
  put(o, "fe-main fe-main/<NOSRV> 0/-1/-1/-1/0 503 217 - - SC-- ");
  put_counters(g);
  put(o, "\"GET ");
  put(o, probes[below(g.rng, probes.size())]);
  put(o, " HTTP/1.1\"\n");
}

// Lines of the day that are no HTTP log line: other programs, Haproxy's own messages, TCP logs.
void write_foreign(Gen& g, std::uint64_t t_ms) {
  Out& o = g.out;
  Rng& r = g.rng;
  make_room(o);
  switch (below(r, 7)) {
    case 0:
      put_syslog_prefix(g, t_ms, "systemd[1]");
      put(o, "Started Session ");
      put_uint(o, between(r, 1, 99999));
      put(o, " of user deploy.\n");
      break;
    case 1:
      put_syslog_prefix(g, t_ms, "CRON[23456]");
      put(o, "(root) CMD (command -v debian-sa1 > /dev/null && debian-sa1 1 1)\n");
      break;
    case 2: {
      const Backend& b = backends()[below(r, backends().size())];
      put_syslog_prefix(g, t_ms, "haproxy[1234]");
      put(o, "Server ");
      put(o, b.name);
      put_char(o, '/');
      put(o, b.servers[below(r, b.servers.size())]);
      put(o, chance(r, 0.5) ? " is DOWN, reason: Layer4 timeout, check duration: 2001ms. "
                            : " is UP, reason: Layer7 check passed, code: 200, check duration: 3ms. ");
      put(o, "1 active and 0 backup servers left. 0 sessions active, 0 requeued, 0 remaining in queue.\n");
      break;
    }
    case 3:
      put_syslog_prefix(g, t_ms, "haproxy[1234]");
      put(o, chance(r, 0.5) ? "Proxy fe-main started.\n" : "Proxy stats started.\n");
      break;
    case 4:
      put_syslog_prefix(g, t_ms, "kernel");
      put(o, "[");
      put_uint(o, between(r, 1000, 9999999));
      put(o, ".123456] nf_conntrack: nf_conntrack: table full, dropping packet\n");
      break;
    case 5:
      put_syslog_prefix(g, t_ms, "sshd[4321]");
      put(o, "Accepted publickey for deploy from 192.0.2.10 port ");
      put_uint(o, between(r, 1024, 65535));
      put(o, " ssh2: ED25519 SHA256:q9Hn3Kc0vT1pL2mYxWzR8sA4dF6gJ7hK\n");
      break;
    default:  // a TCP-mode log line: three timers, no status, no request
      put_syslog_prefix(g, t_ms, "haproxy[1234]");
      put_client_and_accept(g, t_ms);
      put(o, "fe-db be-db/db1 1/0/");
      put_uint(o, between(r, 10, 90000));
      put_char(o, ' ');
      put_uint(o, between(r, 100, 99999));
      put(o, " -- 3/1/1/1/0 0/0\n");
      break;
  }
}

// HTTP log lines that come close to a match and fail late: an IPv6 client, captured headers.
void write_near_miss(Gen& g, std::uint64_t t_ms) {
  Out& o = g.out;
  Rng& r = g.rng;
  make_room(o);
  put_syslog_prefix(g, t_ms, "haproxy[1234]");
  const bool ipv6 = chance(r, 0.5);
  if (ipv6) {
    put(o, "2001:db8:");
    put_uint(o, below(r, 10000));
    put(o, "::1:");
    put_uint(o, between(r, 1024, 65535));
    put_char(o, ' ');
    put_accept_date(g, t_ms);
  } else {
    put_client_and_accept(g, t_ms);
  }
  put(o, "fe-main web/web1 0/0/1/20/21 200 5120 - - ---- 3/3/0/0/0 0/0 ");
  if (!ipv6) put(o, "{www.example.com|Mozilla/5.0 (X11; Linux x86_64)} ");
  put(o, "\"GET /products/");
  put_uint(o, below(r, 100000));
  put(o, " HTTP/1.1\"\n");
}

// ---------------------------------------------------------------------------------------------
// Modes.

// Lines are spread evenly over a day: a line's time is the share of the day's bytes written
// before it, so times rise through the file whatever the line lengths.
std::uint64_t clock_at(std::uint64_t day, std::uint64_t done, std::uint64_t goal) {
  const double share = static_cast<double>(done) / static_cast<double>(std::max<std::uint64_t>(goal, 1));
  return day * day_ms + static_cast<std::uint64_t>(std::min(share, 1.0) * (day_ms - 1));
}

// Lines over the days in time order; each day gets an equal share of the bytes. Besides the
// Zipf draws, a cursor walks the pairs from the least popular end and emits pairs not yet seen
// this day, just often enough to see every pair by the day's end.
void write_normal(Gen& g) {
  const std::uint64_t budget = std::max<std::uint64_t>(1, g.opt.bytes / static_cast<std::uint64_t>(g.opt.days));
  const std::uint64_t pairs = g.paths.back().first_pair + g.paths.back().servers;
  double avg_line = 200;
  std::uint64_t lines = 0;
  for (std::int64_t d = 0; d < g.opt.days; ++d) {
    std::vector<bool> seen(pairs);
    std::uint64_t unseen = pairs;
    std::size_t cursor = g.paths.size();  // walks down; paths[cursor-1] is next
    unsigned cursor_server = 0;
    const std::uint64_t start = g.out.total;
    const std::uint64_t goal = d + 1 == g.opt.days ? g.opt.bytes - budget * static_cast<std::uint64_t>(d) : budget;
    while (g.out.total - start < goal) {
      const std::uint64_t done = g.out.total - start;
      const std::uint64_t t = clock_at(static_cast<std::uint64_t>(d), done, goal);
      const std::uint64_t before = g.out.total;
      const double u = unit(g.rng);
      if (u < 0.02) {
        write_foreign(g, t);
      } else if (u < 0.03) {
        write_nosrv(g, t);
      } else {
        const double left = static_cast<double>(goal - done) / avg_line * 0.97;
        const double q = std::min(1.0, 1.1 * static_cast<double>(unseen) / std::max(1.0, left));
        std::size_t pi;
        unsigned server;
        if (unseen > 0 && chance(g.rng, q)) {
          for (;;) {  // next unseen pair, from the tail of the ranking
            if (cursor_server == 0) cursor_server = g.paths[--cursor].servers;
            --cursor_server;
            if (!seen[g.paths[cursor].first_pair + cursor_server]) break;
          }
          pi = cursor;
          server = cursor_server;
        } else {
          pi = zipf_pick(g.rng, g.cdf);
          server = static_cast<unsigned>(below(g.rng, g.paths[pi].servers));
        }
        const std::size_t id = g.paths[pi].first_pair + server;
        if (!seen[id]) {
          seen[id] = true;
          --unseen;
        }
        write_request(g, t, g.paths[pi], server);
      }
      ++lines;
      avg_line += (static_cast<double>(g.out.total - before) - avg_line) / static_cast<double>(std::min<std::uint64_t>(lines, 100000));
    }
  }
}

void write_junk_only(Gen& g) {
  while (g.out.total < g.opt.bytes) {
    const std::uint64_t t = clock_at(0, g.out.total, g.opt.bytes);
    const double u = unit(g.rng);
    if (u < 0.4) write_near_miss(g, t);
    else if (u < 0.7) write_nosrv(g, t);
    else write_foreign(g, t);
  }
}

// One matching line of exactly `long_line` bytes (line feed included): the request path makes
// up the bulk, so the counted pair carries a path of that size.
void write_long_line(Gen& g) {
  Out& o = g.out;
  const std::uint64_t t = 10 * 3'600'000;
  put_syslog_prefix(g, t, "haproxy[1234]");
  put_client_and_accept(g, t);
  put(o, "fe-main api/api-1 0/0/1/20/21 502 212 - - SH-- 3/3/0/0/0 0/0 \"GET /");
  constexpr std::string_view tail = " HTTP/1.1\"\n";
  if (g.opt.long_line < o.total + tail.size()) throw std::invalid_argument("--long-line too small");
  std::uint64_t fill = g.opt.long_line - o.total - tail.size();
  static constexpr std::string_view seg = "abcdefghijklmnopqrstuvwxyz0123456789-_/";
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += seg;
  while (fill > 0) {
    const auto n = std::min<std::uint64_t>(fill, chunk.size());
    put(o, std::string_view(chunk).substr(0, n));
    fill -= n;
  }
  put(o, tail);
}

// Lines of 50 to 150 syslog prefixes in a row that never go on into a client address.
void write_fake_prefixes(Gen& g) {
  while (g.out.total < g.opt.bytes) {
    const std::uint64_t t = clock_at(0, g.out.total, g.opt.bytes);
    const std::uint64_t n = between(g.rng, 50, 150);
    for (std::uint64_t i = 0; i < n; ++i) {
      make_room(g.out);
      put_syslog_prefix(g, t, "haproxy[1234]");
    }
    put_char(g.out, '\n');
  }
}

// ---------------------------------------------------------------------------------------------
// Command line.

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "gen_log: %s\n"
               "usage: gen_log [--bytes N] [--pairs N] [--days N] [--first-day DD/Mon/YYYY] [--seed N]\n"
               "               [--junk-only | --long-line BYTES | --fake-prefixes]\n",
               why);
  std::exit(2);
}

std::uint64_t number(const char* flag, const char* text) {
  std::uint64_t v = 0;
  const char* end = text + std::strlen(text);
  const auto res = std::from_chars(text, end, v);
  if (res.ec != std::errc() || res.ptr != end) usage((std::string("bad number for ") + flag).c_str());
  return v;
}

Options parse_options(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    auto value = [&]() -> const char* {
      if (!has_value) usage((std::string("missing value for ") + argv[i]).c_str());
      return argv[++i];
    };
    if (a == "--bytes") opt.bytes = number("--bytes", value());
    else if (a == "--pairs") opt.pairs = number("--pairs", value());
    else if (a == "--days") opt.days = static_cast<std::int64_t>(number("--days", value()));
    else if (a == "--first-day") opt.first_day = value();
    else if (a == "--seed") opt.seed = number("--seed", value());
    else if (a == "--junk-only") opt.junk_only = true;
    else if (a == "--long-line") opt.long_line = number("--long-line", value());
    else if (a == "--fake-prefixes") opt.fake_prefixes = true;
    else usage((std::string("unknown argument ") + argv[i]).c_str());
  }
  if (opt.days < 1 || opt.days > 3660) usage("--days must be 1 to 3660");
  if (opt.pairs < 1 || opt.pairs > 100'000'000) usage("--pairs must be 1 to 100000000");
  if (opt.junk_only + (opt.long_line > 0) + opt.fake_prefixes > 1) usage("pick one mode");
  return opt;
}

Gen make_gen(const Options& opt) {
  Gen g{opt, make_rng(opt.seed), Out{}, 0, {}, {}, {}, {}};
  try {
    g.first_day = parse_day(opt.first_day);
  } catch (const std::exception& e) {
    usage((std::string("--first-day: ") + e.what()).c_str());
  }
  for (std::int64_t d = 0; d <= opt.days; ++d) g.days.push_back(day_text(g.first_day + d));
  g.clients = make_clients(g.rng, 20000);
  if (!opt.junk_only && opt.long_line == 0 && !opt.fake_prefixes) {
    g.paths = make_paths(g.rng, opt.pairs);
    g.cdf = zipf_cdf(g.paths.size());
  }
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_options(argc, argv);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  Gen g = make_gen(opt);
  try {
    if (opt.junk_only) write_junk_only(g);
    else if (opt.long_line > 0) write_long_line(g);
    else if (opt.fake_prefixes) write_fake_prefixes(g);
    else write_normal(g);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gen_log: %s\n", e.what());
    return 2;
  }
  flush(g.out);
  return 0;
}
