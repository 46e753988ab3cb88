// Build-time generator of the charset conversion tables.
//
//   gen_charset_tables OUT_DIR NAME...
//
// Asks the C library's iconv, for each named charset, what every byte
// sequence reads as and how every Unicode scalar value is written, and writes
// the answers in the layout of platform/src/charset_tables.h:
//   OUT_DIR/charset_tables_u16.bin, OUT_DIR/charset_tables_u32.bin  the pools
//   OUT_DIR/charset_tables_data.cpp  the table offsets, and the pools pulled
//                                    in with .incbin
// The name ISO-2022-JP stands for the stateful pair of charset_iso2022jp.h
// (read as ISO-2022-JP-2, written as ISO-2022-JP); it is made after the
// others, so that its rows equal to theirs are stored once.
// Everything the runtime relies on is checked here against iconv (no look
// ahead past a character, where iconv stops at an invalid or incomplete
// sequence, the shapes of the codes); a charset that does not fit the layout
// stops the build with a message rather than giving other answers at run time.
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "charset_iso2022jp.h"
#include "charset_tables.h"
#include "charset_utf8.h"

namespace {

using platform::charset_detail::append_utf8;

using platform::charset_detail::kEscape;
using platform::charset_detail::kFourByte;
using platform::charset_detail::kInvalid;
using platform::charset_detail::kInvalidWhole;
using platform::charset_detail::kNextState;
using platform::charset_detail::kNothing;
using platform::charset_detail::kPair;

std::string g_charset;  // the charset being generated, for messages

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "gen_charset_tables: %s: %s\n", g_charset.c_str(), what.c_str());
  std::exit(1);
}

std::string hex(std::string_view bytes) {
  std::string s;
  char buf[4];
  for (const char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(c));
    s += buf;
  }
  return s;
}

// The code points of a UTF-8 text that iconv wrote.
std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> cps;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + n > s.size()) fail("iconv wrote cut UTF-8");
    uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    cps.push_back(cp);
    i += n;
  }
  return cps;
}

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(::iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) fail(std::string("iconv_open ") + from + " to " + to);
  }
  ~Iconv() { ::iconv_close(cd_); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  struct Result {
    int error = 0;         // 0, EILSEQ or EINVAL
    size_t consumed = 0;
    std::string out;       // before the flush
    std::string flushed;   // what the return to the initial state wrote
  };

  void reset() { ::iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

  // Converts `in` from the state the last conversion left, without returning
  // to the initial state.
  Result run_on(std::string_view in) {
    Result r;
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    std::array<char, 64> buf{};
    char* dst = buf.data();
    size_t dst_left = buf.size();
    if (::iconv(cd_, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) {
      r.error = errno;
      if (r.error != EILSEQ && r.error != EINVAL) fail("iconv error " + std::to_string(r.error) + " on " + hex(in));
    }
    r.consumed = in.size() - src_left;
    r.out.assign(buf.data(), buf.size() - dst_left);
    return r;
  }

  // The return to the initial state.
  std::string finish() {
    std::array<char, 64> buf{};
    char* dst = buf.data();
    size_t dst_left = buf.size();
    ::iconv(cd_, nullptr, nullptr, &dst, &dst_left);
    return std::string(buf.data(), buf.size() - dst_left);
  }

  // Converts `in` from the initial state, then returns to it.
  Result run(std::string_view in) {
    reset();
    Result r = run_on(in);
    if (r.error == 0) r.flushed = finish();
    return r;
  }

 private:
  iconv_t cd_;
};

// ---------------------------------------------------------------------------
// The pools, with identical pages and rows stored once.

struct Pools {
  std::vector<uint16_t> u16;
  std::vector<uint32_t> u32;
  std::map<std::vector<uint16_t>, uint32_t> pages;  // content -> page number

  Pools() { page(std::vector<uint16_t>(256, 0)); }  // page 0: zeros

  uint32_t page(const std::vector<uint16_t>& content) {
    const auto found = pages.find(content);
    if (found != pages.end()) return found->second;
    const auto number = static_cast<uint32_t>(u16.size() / 256);
    if (number > 0xFFFF) fail("16-bit pool too large");
    u16.insert(u16.end(), content.begin(), content.end());
    pages.emplace(content, number);
    return number;
  }
  uint32_t words(const std::vector<uint32_t>& content) {
    const auto offset = static_cast<uint32_t>(u32.size());
    u32.insert(u32.end(), content.begin(), content.end());
    return offset;
  }
};

struct Run {
  uint32_t from;  // index (reading) or code point (writing)
  uint32_t to;
  uint32_t length;
};

// Groups (key, value) pairs sorted by key into runs where both go up by one.
std::vector<Run> make_runs(std::vector<std::pair<uint32_t, uint32_t>> items) {
  std::sort(items.begin(), items.end());
  std::vector<Run> runs;
  for (const auto& [key, value] : items) {
    if (!runs.empty() && runs.back().from + runs.back().length == key &&
        runs.back().to + runs.back().length == value) {
      ++runs.back().length;
    } else {
      runs.push_back({key, value, 1});
    }
  }
  return runs;
}

std::vector<uint32_t> flatten(const std::vector<Run>& runs) {
  std::vector<uint32_t> words;
  for (const auto& r : runs) words.insert(words.end(), {r.from, r.to, r.length});
  return words;
}

// The index of a four-byte GB18030 sequence.
uint32_t four_byte_index(uint32_t b1, uint32_t b2, uint32_t b3, uint32_t b4) {
  return (((b1 - 0x81) * 10 + (b2 - 0x30)) * 126 + (b3 - 0x81)) * 10 + (b4 - 0x30);
}

bool four_byte_shape(uint32_t b1, uint32_t b2, uint32_t b3, uint32_t b4) {
  return b1 >= 0x81 && b1 <= 0xFE && b2 >= 0x30 && b2 <= 0x39 && b3 >= 0x81 && b3 <= 0xFE &&
         b4 >= 0x30 && b4 <= 0x39;
}

struct Generated {
  std::string name;
  uint32_t states = 0;
  std::vector<Run> decode_runs;
  std::vector<Run> encode_runs;
  uint32_t decode_runs_at = 0;
  uint32_t encode_runs_at = 0;
  uint32_t encode_index = 0;
  uint32_t encode_pages = 0;
  uint32_t pairs = 0;
  uint32_t pair_count = 0;
  uint32_t prefix3 = 0;
};

// ---------------------------------------------------------------------------
// Reading.

enum class Kind { Complete, Incomplete, Invalid, InvalidWhole };

struct Outcome {
  Kind kind;
  std::vector<uint32_t> cps;
};

Outcome probe(Iconv& cv, const std::string& seq) {
  const Iconv::Result r = cv.run(seq);
  if (r.error == 0 && r.consumed == seq.size()) {
    Outcome o{Kind::Complete, code_points(r.out + r.flushed)};
    if (o.cps.empty()) fail("no character from " + hex(seq));
    for (const uint32_t cp : o.cps)
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
        fail("unexpected code point from " + hex(seq));
    return o;
  }
  if (r.consumed == 0 && r.error == EINVAL) return {Kind::Incomplete, {}};
  if (r.consumed == 0 && r.error == EILSEQ) return {Kind::Invalid, {}};
  // A few codes are refused only after iconv has stepped over them.
  if (r.consumed == seq.size() && r.error == EILSEQ && r.out.empty()) return {Kind::InvalidWhole, {}};
  fail("iconv stopped inside " + hex(seq));
}

// A complete character must read the same whatever follows it, and an
// invalid sequence must stay invalid.
void check_alone(Iconv& cv, const std::string& seq, const Outcome& o) {
  const Iconv::Result r = cv.run(seq + "A");
  if (o.kind == Kind::Complete) {
    std::vector<uint32_t> want = o.cps;
    want.push_back('A');
    if (r.error != 0 || code_points(r.out + r.flushed) != want) fail("look-ahead after " + hex(seq));
  } else if (o.kind == Kind::Invalid || o.kind == Kind::InvalidWhole) {
    const size_t at = o.kind == Kind::Invalid ? 0 : seq.size();
    if (r.error != EILSEQ || r.consumed != at) fail("invalid sequence " + hex(seq) + " depends on what follows");
  }
}

void generate_reading(const char* name, Pools& pools, Generated& g) {
  Iconv cv("UTF-8", name);
  const bool gb18030 = std::string_view(name) == "GB18030";
  std::vector<std::string> prefixes{""};
  std::vector<uint32_t> state_words;
  std::vector<std::pair<uint32_t, uint32_t>> four_byte;  // index, code point
  bool any_four_byte = false;

  for (size_t s = 0; s < prefixes.size(); ++s) {
    const std::string prefix = prefixes[s];
    std::vector<uint16_t> row(256, kInvalid);
    std::vector<uint32_t> escapes;
    std::vector<std::pair<size_t, std::vector<uint32_t>>> pair_escapes;  // escape slot, code points
    for (uint32_t b = 0; b < 256; ++b) {
      const std::string seq = prefix + static_cast<char>(b);
      const Outcome o = probe(cv, seq);
      check_alone(cv, seq, o);
      if (o.kind == Kind::Invalid) continue;
      if (o.kind == Kind::InvalidWhole) {
        row[b] = static_cast<uint16_t>(kEscape + escapes.size());
        escapes.push_back(kInvalidWhole);
        continue;
      }
      if (o.kind == Kind::Complete) {
        if (o.cps.size() == 1 && (o.cps[0] < kEscape || (o.cps[0] >= 0xE000 && o.cps[0] < kInvalid))) {
          row[b] = static_cast<uint16_t>(o.cps[0]);
          continue;
        }
        if (o.cps.size() > 2) fail("more than two code points from " + hex(seq));
        // Escaped: past the BMP, or clashing with the escapes or kInvalid.
        row[b] = static_cast<uint16_t>(kEscape + escapes.size());
        if (o.cps.size() == 1) {
          escapes.push_back(o.cps[0]);
        } else {
          pair_escapes.emplace_back(escapes.size(), o.cps);
          escapes.push_back(0);
        }
        continue;
      }
      // Incomplete: the character goes on.
      if (gb18030 && seq.size() == 2) {
        if (!four_byte_shape(static_cast<unsigned char>(seq[0]), b, 0x81, 0x30))
          fail("incomplete two-byte prefix " + hex(seq) + " outside the four-byte range");
        any_four_byte = true;
        row[b] = static_cast<uint16_t>(kEscape + escapes.size());
        escapes.push_back(kFourByte);
        continue;
      }
      if (seq.size() >= 3) fail("sequences longer than three bytes");
      row[b] = static_cast<uint16_t>(kEscape + escapes.size());
      escapes.push_back(kNextState | static_cast<uint32_t>(prefixes.size()));
      prefixes.push_back(seq);
    }
    for (const auto& [slot, cps] : pair_escapes) escapes[slot] = kPair | pools.words(cps);
    state_words.push_back(pools.page(row));
    state_words.push_back(pools.words(escapes));
  }
  if (prefixes.size() > 0xFFFF) fail("too many reading states");
  g.states = pools.words(state_words);

  if (any_four_byte) {
    // Every four-byte sequence of the GB18030 shape, and on each of its
    // two-byte starts the bytes that break the shape.
    for (uint32_t b1 = 0x81; b1 <= 0xFE; ++b1) {
      for (uint32_t b2 = 0x30; b2 <= 0x39; ++b2) {
        std::string seq{static_cast<char>(b1), static_cast<char>(b2), '\0', '\0'};
        for (uint32_t x = 0; x < 256; ++x) {
          const std::string three = seq.substr(0, 2) + static_cast<char>(x);
          if (probe(cv, three).kind != Kind::Incomplete) fail("three-byte prefix " + hex(three) + " not incomplete");
        }
        for (uint32_t b3 = 0; b3 < 256; ++b3) {
          for (uint32_t b4 = 0; b4 < 256; ++b4) {
            const bool shape = four_byte_shape(b1, b2, b3, b4);
            if (!shape && b3 != 0x81 && b3 != 0xFE && b4 != 0x30 && b4 != 0x39 && b4 != 0x2F &&
                b4 != 0x3A)
              continue;  // the other breaks of the shape are sampled, not all tried
            seq[2] = static_cast<char>(b3);
            seq[3] = static_cast<char>(b4);
            const Outcome o = probe(cv, seq);
            if (!shape) {
              if (o.kind != Kind::Invalid) fail("four-byte sequence " + hex(seq) + " outside the shape");
              continue;
            }
            if (o.kind == Kind::Incomplete || o.kind == Kind::InvalidWhole)
              fail("four-byte sequence " + hex(seq) + " out of line");
            if (o.kind == Kind::Complete) {
              if (o.cps.size() != 1) fail("several code points from " + hex(seq));
              four_byte.emplace_back(four_byte_index(b1, b2, b3, b4), o.cps[0]);
            }
            if (b4 == 0x39 && b3 % 16 == 0) check_alone(cv, seq, o);
          }
        }
      }
    }
    g.decode_runs = make_runs(std::move(four_byte));
  }
}

// ---------------------------------------------------------------------------
// Writing.

void generate_writing(const char* name, Pools& pools, Generated& g) {
  Iconv cv(name, "UTF-8");
  std::vector<uint16_t> entries(0x110000, 0);
  std::vector<std::string> written(0x110000);  // code point -> bytes, for the pair search
  std::vector<uint32_t> delayed;            // written only when the next character is known
  std::vector<std::pair<uint32_t, uint32_t>> four_byte;  // code point, index
  uint32_t prefix3 = 0;

  auto entry_of = [&](const std::string& bytes, uint32_t cp) -> uint16_t {
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
    switch (bytes.size()) {
      case 1:
        return static_cast<uint16_t>(0x100 | b(0));
      case 2:
        if (b(0) < 0x80) fail("two-byte code " + hex(bytes) + " with a lead byte below 0x80");
        return static_cast<uint16_t>(b(0) << 8 | b(1));
      case 3:
        if (prefix3 == 0) prefix3 = b(0);
        if (b(0) != prefix3 || b(1) < 0x82) fail("three-byte code " + hex(bytes) + " out of shape");
        return static_cast<uint16_t>((b(1) & 0x7F) << 8 | b(2));
      case 4:
        if (!four_byte_shape(b(0), b(1), b(2), b(3)) || std::string_view(name) != "GB18030")
          fail("four-byte code " + hex(bytes) + " for U+" + std::to_string(cp));
        four_byte.emplace_back(cp, four_byte_index(b(0), b(1), b(2), b(3)));
        return 0;
      default:
        fail("code of " + std::to_string(bytes.size()) + " bytes");
    }
  };

  std::string utf8;
  for (uint32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp < 0xE000) continue;
    utf8.clear();
    append_utf8(utf8, cp);
    const Iconv::Result r = cv.run(utf8);
    if (r.error == EILSEQ && r.consumed == 0 && r.out.empty()) continue;
    if (r.error != 0) fail("writing U+" + std::to_string(cp) + ": iconv stopped");
    const std::string bytes = r.out + r.flushed;
    if (bytes.empty()) {
      entries[cp] = kNothing;  // dropped (the tag characters)
      continue;
    }
    if (r.out.empty()) delayed.push_back(cp);
    entries[cp] = entry_of(bytes, cp);
    written[cp] = bytes;
  }
  if (written[0] != std::string(1, '\0') || written['?'] != "?")
    fail("U+0000 or '?' not written as themselves");

  // Characters held back until the next one is known may combine with it.
  std::vector<uint32_t> pairs;
  for (const uint32_t first : delayed) {
    for (uint32_t second = 0; second < 0x10000; ++second) {
      if (second >= 0xD800 && second < 0xE000) continue;
      utf8.clear();
      append_utf8(utf8, first);
      append_utf8(utf8, second);
      const Iconv::Result r = cv.run(utf8);
      if (r.error != 0) continue;  // `second` has no code of its own either
      const std::string bytes = r.out + r.flushed;
      if (bytes == written[first] + written[second]) continue;
      // A text cut between the two must not come out longer than uncut.
      if (bytes.size() < written[first].size()) fail("pair shorter than its first character");
      const uint16_t e = entry_of(bytes, first);
      if (e == 0) fail("four-byte pair");
      pairs.insert(pairs.end(), {first, second, e});
    }
  }
  g.pairs = pools.words(pairs);
  g.pair_count = static_cast<uint32_t>(pairs.size() / 3);
  g.prefix3 = prefix3;

  uint32_t last_page = 0;
  for (uint32_t p = 0; p < 0x1100; ++p)
    for (uint32_t i = 0; i < 256; ++i)
      if (entries[p * 256 + i] != 0) last_page = p;
  std::vector<uint16_t> index;
  for (uint32_t p = 0; p <= last_page; ++p) {
    const std::vector<uint16_t> page(entries.begin() + p * 256, entries.begin() + (p + 1) * 256);
    index.push_back(static_cast<uint16_t>(pools.page(page)));
  }
  // The index goes into the 16-bit pool padded to whole pages, so that the
  // pages after it keep their numbers.
  g.encode_index = static_cast<uint32_t>(pools.u16.size());
  g.encode_pages = static_cast<uint32_t>(index.size());
  index.resize((index.size() + 255) / 256 * 256, 0);
  pools.u16.insert(pools.u16.end(), index.begin(), index.end());
  g.encode_runs = make_runs(std::move(four_byte));
}


// ---------------------------------------------------------------------------
// ISO-2022-JP (charset_iso2022jp.h): the tables are asked of iconv, then the
// shared reading and writing code is run on them and compared with iconv.

namespace iso = platform::charset_detail::iso2022jp;
using platform::charset_detail::Iso2022JpTable;
using platform::charset_detail::kIsoDesignations;
using platform::charset_detail::kIsoG0Sets;
using platform::charset_detail::kIsoInvalid;
using platform::charset_detail::kIsoLead;

// The pools as the shared code reads them.
struct PoolView {
  const Pools& pools;
  uint16_t u16(size_t offset) const { return pools.u16.at(offset); }
  uint32_t u32(size_t offset) const { return pools.u32.at(offset); }
};

std::string designation(uint8_t set, bool g2) {
  for (const auto& d : kIsoDesignations)
    if (d.g2 == g2 && d.set == set) return std::string(d.bytes);
  fail("no designation of set " + std::to_string(set));
}

bool bmp_character(uint32_t cp) { return cp < 0xD800 || (cp >= 0xE000 && cp < 0xFFFF); }

// What iconv reads `prefix` + `tail` + "\n..." as, when it takes all of it:
// the code point of `tail`, else kIsoInvalid when it refuses `tail` at its
// start, else a failure.
uint32_t read_one(Iconv& cv, const std::string& prefix, const std::string& tail, size_t newlines) {
  const std::string in = prefix + tail + std::string(newlines, '\n');
  const Iconv::Result r = cv.run(in);
  if (r.error == EILSEQ && r.consumed == prefix.size()) return kIsoInvalid;
  if (r.error == 0 && r.consumed == in.size()) {
    const std::vector<uint32_t> cps = code_points(r.out + r.flushed);
    if (cps.size() == newlines + 1 && bmp_character(cps[0]) &&
        std::all_of(cps.begin() + 1, cps.end(), [](uint32_t c) { return c == '\n'; }))
      return cps[0];
  }
  fail("reading " + hex(in) + " out of shape");
}

// The row of a two-byte set's first byte as a page: equal to one stored
// already (an EUC row of the same characters) in 0xA1..0xFE, or a new one.
uint32_t row_page(Pools& pools, const std::vector<uint16_t>& row, uint32_t& shared) {
  for (const auto& [content, number] : pools.pages) {
    if (std::equal(row.begin(), row.end(), content.begin() + 0xA1)) {
      ++shared;
      return number;
    }
  }
  std::vector<uint16_t> page(256, kIsoInvalid);
  std::copy(row.begin(), row.end(), page.begin() + 0xA1);
  return pools.page(page);
}

// Reads as charset.cpp does with iconv: U+FFFD and one byte passed over for
// an invalid sequence, one U+FFFD and the end for a cut one; an ESC and a
// byte that starts no escape sequence, at the end, are read on.
std::string iconv_read(Iconv& cv, std::string_view text) {
  std::string out;
  cv.reset();
  while (!text.empty()) {
    const Iconv::Result r = cv.run_on(text);
    out += r.out;
    text.remove_prefix(r.consumed);
    if (r.error == 0) break;
    // (Spelled out here, as a check of iso::may_start_escape.)
    if (r.error == EINVAL && text.size() == 2 && text[0] == '\x1b' &&
        std::string_view("($.N").find(text[1]) == std::string_view::npos) {
      out += '\x1b';
      text.remove_prefix(1);
      continue;
    }
    out += iso::kReplacement;
    if (r.error != EILSEQ) break;
    text.remove_prefix(1);
  }
  return out + cv.finish();
}

// Writes as charset.cpp does with iconv: "?" for a character without a code,
// then the return to ASCII.
std::string iconv_write(Iconv& cv, std::string_view utf8) {
  std::string out;
  cv.reset();
  while (!utf8.empty()) {
    const Iconv::Result r = cv.run_on(utf8);
    out += r.out;
    utf8.remove_prefix(r.consumed);
    if (r.error == 0) break;
    size_t i = 0;
    iso::next_code_point(utf8, i);
    utf8.remove_prefix(i);
    out += cv.run_on("?").out;
  }
  return out + cv.finish();
}

// Makes the tables; returns a note on the rows shared with the others.
std::string generate_iso2022jp(Pools& pools, Iso2022JpTable& t) {
  uint32_t row_count = 0;
  uint32_t shared = 0;
  g_charset = "ISO-2022-JP-2";
  Iconv cv("UTF-8", "ISO-2022-JP-2");
  std::vector<uint32_t> words(platform::charset_detail::kIsoDecodeWords, 0);
  for (uint8_t set = 0; set < kIsoG0Sets; ++set) {
    const std::string prefix = designation(set, false);
    std::vector<uint16_t> first(256, kIsoInvalid);
    std::vector<uint32_t> rows(94, 0);
    for (uint32_t b = 0; b < 256; ++b) {
      const std::string byte(1, static_cast<char>(b));
      const uint32_t cp = read_one(cv, prefix, byte, 3);
      if (cp != kIsoInvalid) {
        first[b] = static_cast<uint16_t>(cp);
        continue;
      }
      const Iconv::Result alone = cv.run(prefix + byte);
      if (alone.consumed != prefix.size() || (alone.error != EINVAL && alone.error != EILSEQ))
        fail("byte " + hex(byte) + " after " + hex(prefix));
      if (alone.error == EILSEQ) continue;
      if (b < 0x21 || b > 0x7E) fail("first byte " + hex(byte) + " out of range");
      first[b] = kIsoLead;
      std::vector<uint16_t> row(94, kIsoInvalid);
      for (uint32_t b2 = 0; b2 < 256; ++b2) {
        const uint32_t cp2 = read_one(cv, prefix, byte + static_cast<char>(b2), 1);
        if (b2 >= 0x21 && b2 <= 0x7E) row[b2 - 0x21] = static_cast<uint16_t>(cp2);
        else if (cp2 != kIsoInvalid) fail("second byte out of range after " + hex(prefix + byte));
      }
      rows[b - 0x21] = row_page(pools, row, shared);
      ++row_count;
    }
    words[set] = pools.page(first);
    words[kIsoG0Sets + set] = pools.words(rows);
  }
  for (const uint8_t g2 : {platform::charset_detail::kIsoLatin1, platform::charset_detail::kIsoGreek}) {
    const std::string prefix = designation(g2, true);
    std::vector<uint16_t> page(256, kIsoInvalid);
    for (uint32_t b = 0; b < 256; ++b)
      page[b] = static_cast<uint16_t>(read_one(cv, prefix, std::string("\x1bN") + static_cast<char>(b), 1));
    words[2 * kIsoG0Sets + g2 - 1] = pools.page(page);
  }
  t.decode = pools.words(words);

  g_charset = "ISO-2022-JP";
  Iconv ev("ISO-2022-JP", "UTF-8");
  std::vector<uint16_t> entries(0x110000, 0);
  std::string utf8;
  for (uint32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp < 0xE000) continue;
    utf8.clear();
    append_utf8(utf8, cp);
    const Iconv::Result r = ev.run(utf8);
    if (r.error == EILSEQ && r.consumed == 0 && r.out.empty()) continue;
    const std::string bytes = r.out + r.flushed;
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
    const auto in_94 = [&](size_t i) { return b(i) >= 0x21 && b(i) <= 0x7E; };
    if (r.error != 0) fail("writing U+" + std::to_string(cp) + ": iconv stopped");
    if (bytes.size() == 1 && b(0) == cp) {
      entries[cp] = static_cast<uint16_t>(0x100 | cp);
    } else if (bytes.size() == 7 && bytes.starts_with("\x1b(J") && bytes.ends_with("\x1b(B") && in_94(3)) {
      entries[cp] = static_cast<uint16_t>(0x300 | b(3));
    } else if (bytes.size() == 8 && bytes.starts_with("\x1b$B") && bytes.ends_with("\x1b(B") && in_94(3) &&
               in_94(4)) {
      entries[cp] = static_cast<uint16_t>((b(3) | 0x80) << 8 | (b(4) | 0x80));
    } else {
      fail("writing U+" + std::to_string(cp) + " as " + hex(bytes));
    }
  }
  const std::string roman = designation(platform::charset_detail::kIsoRoman, false);
  for (uint32_t cp = 0; cp < 0x80; ++cp) {
    utf8 = "\xC2\xA5";  // YEN SIGN: in JIS X 0201 Roman only
    utf8 += static_cast<char>(cp);
    if (ev.run(utf8).out == roman + "\x5c" + static_cast<char>(cp)) entries[cp] = static_cast<uint16_t>(0x200 | cp);
  }
  if (entries['?'] != (0x200 | '?')) fail("'?' not in ASCII and JIS X 0201 Roman");
  uint32_t last_page = 0;
  for (uint32_t cp = 0; cp < 0x110000; ++cp)
    if (entries[cp] != 0) last_page = cp >> 8;
  std::vector<uint16_t> index;
  for (uint32_t p = 0; p <= last_page; ++p)
    index.push_back(static_cast<uint16_t>(
        pools.page(std::vector<uint16_t>(entries.begin() + p * 256, entries.begin() + (p + 1) * 256))));
  t.encode_index = static_cast<uint32_t>(pools.u16.size());
  t.encode_pages = static_cast<uint32_t>(index.size());
  index.resize((index.size() + 255) / 256 * 256, 0);
  pools.u16.insert(pools.u16.end(), index.begin(), index.end());

  // The shared code on these tables against iconv. Writing: every scalar
  // value after each of the three sets.
  const PoolView view{pools};
  for (const std::string_view start : {"", "\xC2\xA5", "\xE4\xBA\x9C"}) {
    for (uint32_t cp = 0; cp < 0x110000; ++cp) {
      if (cp >= 0xD800 && cp < 0xE000) continue;
      utf8 = start;
      append_utf8(utf8, cp);
      if (iso::encode(view, t, utf8, SIZE_MAX) != iconv_write(ev, utf8))
        fail("writing " + hex(utf8) + " differs from iconv");
    }
  }
  // Reading: every designation and every byte pair after it, whole and cut,
  // and every ESC with two bytes after it in a few states.
  g_charset = "ISO-2022-JP-2";
  const auto check_read = [&](const std::string& text) {
    if (iso::decode(view, t, text) != iconv_read(cv, text)) fail("reading " + hex(text) + " differs from iconv");
  };
  std::vector<std::string> prefixes{""};
  for (const auto& d : kIsoDesignations) prefixes.emplace_back(d.bytes);
  for (const std::string& prefix : prefixes) {
    for (uint32_t b = 0; b < 256; ++b) {
      check_read(prefix + static_cast<char>(b));
      for (uint32_t b2 = 0; b2 < 256; ++b2) {
        const std::string text = prefix + static_cast<char>(b) + static_cast<char>(b2);
        check_read(text);
        check_read(text + "!!");
      }
    }
  }
  for (const std::string prefix : {"", "\x1b$B", "\x1b(J", "\x1b.A", "\x1b$(C\x1b.F"}) {
    for (uint32_t x = 0; x < 256; ++x) {
      check_read(prefix + "\x1b" + static_cast<char>(x));
      check_read(prefix + "\x1b$(" + static_cast<char>(x));
      check_read(prefix + "\x1b$(" + static_cast<char>(x) + "!!");
      for (uint32_t y = 0; y < 256; ++y)
        check_read(prefix + "\x1b" + static_cast<char>(x) + static_cast<char>(y) + "!!");
    }
  }
  return "ISO-2022-JP: " + std::to_string(shared) + " of its " + std::to_string(row_count) +
         " two-byte rows stored once with the other tables' rows.";
}

// ---------------------------------------------------------------------------
// Output.

void write_file(const std::string& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!f) {
    g_charset = "output";
    fail("cannot write " + path);
  }
}

std::string asm_string(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gen_charset_tables OUT_DIR NAME...\n");
    return 2;
  }
  const std::string dir = argv[1];
  Pools pools;
  std::vector<Generated> tables;
  bool iso2022jp = false;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "ISO-2022-JP") {
      iso2022jp = true;
      continue;
    }
    g_charset = argv[i];
    Generated g;
    g.name = argv[i];
    generate_reading(argv[i], pools, g);
    generate_writing(argv[i], pools, g);
    g.decode_runs_at = pools.words(flatten(g.decode_runs));
    g.encode_runs_at = pools.words(flatten(g.encode_runs));
    tables.push_back(std::move(g));
  }
  if (!iso2022jp) {
    std::fprintf(stderr, "gen_charset_tables: ISO-2022-JP missing (the runtime needs it)\n");
    return 2;
  }
  Iso2022JpTable iso_table{};
  const std::string iso_note = generate_iso2022jp(pools, iso_table);

  write_file(dir + "/charset_tables_u16.bin", pools.u16.data(), pools.u16.size() * sizeof(uint16_t));
  write_file(dir + "/charset_tables_u32.bin", pools.u32.data(), pools.u32.size() * sizeof(uint32_t));

  std::string src;
  src += "// Generated by gen_charset_tables from the C library's converters. Do not edit.\n";
  src += "#include \"charset_iso2022jp.h\"\n";
  src += "#include \"charset_tables.h\"\n\n";
  src += "// " + std::to_string(pools.u16.size()) + " 16-bit and " + std::to_string(pools.u32.size()) +
         " 32-bit words. " + iso_note + "\n";
  src += "asm(\".section .rodata.webmail_charset,\\\"a\\\"\\n\"\n";
  for (const auto& [sym, file, align] :
       {std::array<std::string, 3>{"webmail_charset_u32", "charset_tables_u32.bin", "4"},
        std::array<std::string, 3>{"webmail_charset_u16", "charset_tables_u16.bin", "2"}}) {
    src += "    \".balign " + align + "\\n\"\n";
    src += "    \".globl " + sym + "\\n\"\n";
    src += "    \".hidden " + sym + "\\n\"\n";
    src += "    \".type " + sym + ", @object\\n\"\n";
    src += "    \"" + sym + ":\\n\"\n";
    std::string path = asm_string(asm_string(dir + "/" + file));
    src += "    \".incbin \\\"" + path + "\\\"\\n\"\n";
    src += "    \".size " + sym + ", . - " + sym + "\\n\"\n";
  }
  src += "    \".previous\\n\");\n\n";
  src += "namespace platform::charset_detail {\n\n";
  src += "extern const CharsetTable kCharsetTables[] = {\n";
  for (const auto& g : tables) {
    src += "    {\"" + g.name + "\", " + std::to_string(g.states) + ", " + std::to_string(g.decode_runs_at) +
           ", " + std::to_string(g.decode_runs.size()) + ", " + std::to_string(g.encode_index) + ", " +
           std::to_string(g.encode_pages) + ", " + std::to_string(g.encode_runs_at) + ", " +
           std::to_string(g.encode_runs.size()) + ", " + std::to_string(g.pairs) + ", " +
           std::to_string(g.pair_count) + ", " + std::to_string(g.prefix3) + "},\n";
  }
  src += "};\n";
  src += "extern const std::size_t kCharsetTableCount = " + std::to_string(tables.size()) + ";\n\n";
  src += "extern const Iso2022JpTable kIso2022JpTable = {" + std::to_string(iso_table.decode) + ", " +
         std::to_string(iso_table.encode_index) + ", " + std::to_string(iso_table.encode_pages) + "};\n\n";
  src += "}  // namespace platform::charset_detail\n";
  write_file(dir + "/charset_tables_data.cpp", src.data(), src.size());
  return 0;
}
