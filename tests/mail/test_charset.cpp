// Charset names and values, and conversion with replacement and bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../../platform/src/charset_detail.h"
#include "../../platform/src/charset_utf8.h"
#include "platform/charset.h"
#include "platform/mail_text.h"

namespace {

namespace detail = platform::charset_detail;
using detail::append_utf8;

std::string conv(std::string_view text, int from, int to, size_t size = 512) {
  std::string buf(size, '\x7f');
  const int n = MLC_Text2UEnc(text, buf, from, to);
  EXPECT_GE(n, 0);
  EXPECT_LT(static_cast<size_t>(n), size);
  EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
  return buf.substr(0, static_cast<size_t>(n));
}

// The charsets read and written with the generated tables: all but UTF-8.
std::vector<int> table_charsets() {
  std::vector<int> values;
  for (int v = 1; v <= MLC_ISO_8859_15; ++v)
    if (v != MLC_UTF8) values.push_back(v);
  return values;
}

// ISO-2022-JP texts are read as ISO-2022-JP-2: its G0 designations (the
// first one none, the initial ASCII) and its G2 ones.
constexpr std::string_view kDesignations[] = {"",       "\x1b(B", "\x1b(J",  "\x1b(I", "\x1b$@",
                                              "\x1b$B", "\x1b$A", "\x1b$(C", "\x1b$(D"};
constexpr std::string_view kG2Designations[] = {"\x1b.A", "\x1b.F"};

std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string h;
  for (const char c : s) {
    h += kDigits[static_cast<unsigned char>(c) >> 4];
    h += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return h;
}

// Converts with the tables and with iconv alone; a failure names the input.
void same_as_iconv(std::string_view text, int from, int to, size_t size = 0) {
  if (size == 0) size = text.size() * 4 + 16;
  std::string got(size, '\x55');
  std::string want(size, '\x55');
  const int n = MLC_Text2UEnc(text, got, from, to);
  const int m = detail::text_to_uenc_iconv(text, want, from, to);
  if (n != m || got != want) {
    ADD_FAILURE() << "from " << from << " to " << to << " size " << size << ": " << hex(text)
                  << "\n tables " << hex(got.substr(0, n < 0 ? 0 : static_cast<size_t>(n)))
                  << "\n iconv  " << hex(want.substr(0, m < 0 ? 0 : static_cast<size_t>(m)));
  }
}

}  // namespace

TEST(Charset, NamesAndAliases) {
  const struct {
    std::string_view name;
    int value;
  } cases[] = {
      {"UTF-8", MLC_UTF8},          {"utf8", MLC_UTF8},           {" Big5 ", MLC_BIG5},
      {"x-x-big5", MLC_BIG5},       {"gb2312", MLC_GB2312},       {"GBK", MLC_GBK},
      {"Shift_JIS", MLC_SHIFT_JIS}, {"windows-31j", MLC_SHIFT_JIS}, {"euc-jp", MLC_EUC_JP},
      {"ISO-2022-JP", MLC_ISO_2022_JP}, {"ks_c_5601-1987", MLC_EUC_KR}, {"us-ascii", MLC_US_ASCII},
      {"latin1", MLC_ISO_8859_1},   {"ISO-8859-2", MLC_ISO_8859_2}, {"iso_8859-3", MLC_ISO_8859_3},
      {"l4", MLC_ISO_8859_4},       {"", MLC_UNKNOWN},            {"utf-7", MLC_UNKNOWN},
      {"big5x", MLC_UNKNOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(MLC_CharsetWEncToValue(c.name), c.value) << c.name;
  for (int v = 1; v <= MLC_ISO_8859_15; ++v)
    EXPECT_EQ(MLC_CharsetWEncToValue(MLC_CharsetValueToName(v)), v) << v;
  EXPECT_EQ(MLC_CharsetValueToName(0), "");
  EXPECT_EQ(MLC_CharsetValueToName(200), "");
}

TEST(Charset, ConvertsToAndFromUtf8) {
  const struct {
    int charset;
    std::string_view bytes;
    std::string_view utf8;
  } cases[] = {
      {MLC_BIG5, "\xa4\xa4\xa4\xe5", "中文"},
      {MLC_GB2312, "\xd6\xd0\xce\xc4", "中文"},
      {MLC_ISO_2022_JP, "\x1b$B%F%9%H\x1b(B", "テスト"},
      {MLC_SHIFT_JIS, "\x83\x65\x83\x58\x83\x67", "テスト"},
      {MLC_EUC_JP, "\xa5\xc6\xa5\xb9\xa5\xc8", "テスト"},
      {MLC_EUC_KR, "\xc7\xd1\xb1\xb9", "한국"},
      {MLC_ISO_8859_1, "caf\xe9", "café"},
      {MLC_ISO_8859_2, "\xb3", "ł"},
      {MLC_ISO_8859_3, "\xb1", "ħ"},
      {MLC_ISO_8859_4, "\xe0", "ā"},
      {MLC_US_ASCII, "plain", "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conv(c.bytes, c.charset, MLC_UTF8), c.utf8) << c.charset;
    EXPECT_EQ(conv(c.utf8, MLC_UTF8, c.charset), c.bytes) << c.charset;
    EXPECT_EQ(conv(c.bytes, c.charset, c.charset), c.bytes) << c.charset;
  }
  // Between two legacy charsets.
  EXPECT_EQ(conv("\xa4\xa4\xa4\xe5", MLC_BIG5, MLC_GB2312), "\xd6\xd0\xce\xc4");
}

TEST(Charset, InvalidBytesAreReplaced) {
  const struct {
    std::string_view in;
    int from;
    int to;
    std::string_view out;
  } cases[] = {
      {"a\xff" "b", MLC_UTF8, MLC_UTF8, "a\xEF\xBF\xBD" "b"},
      {"\xc0\xaf", MLC_UTF8, MLC_UTF8, "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong "/"
      {"\xed\xa0\x80", MLC_UTF8, MLC_UTF8, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"x\xe4\xb8", MLC_UTF8, MLC_UTF8, "x\xEF\xBF\xBD\xEF\xBF\xBD"},   // cut sequence
      {"a\xff" "b", 200, MLC_UTF8, "a\xEF\xBF\xBD" "b"},                // unknown: read as UTF-8
      {"\xa4\xa4\xa4", MLC_BIG5, MLC_UTF8, "中\xEF\xBF\xBD"},           // Big5 cut at the end
      {"a\x80" "b", MLC_US_ASCII, MLC_UTF8, "a\xEF\xBF\xBD" "b"},
      {"a\xff" "b", MLC_UTF8, MLC_ISO_8859_1, "a?b"},
      {"中", MLC_UTF8, MLC_ISO_8859_1, "?"},                            // not representable
      {"a中b", MLC_UTF8, MLC_ISO_2022_JP, "a\x1b$BCf\x1b(Bb"},
      {"a¥中?\\", MLC_UTF8, MLC_ISO_2022_JP, "a\x1b(J\\\x1b$BCf\x1b(B?\\"},
      {"한", MLC_UTF8, MLC_ISO_2022_JP, "?"},
      {"\x1b$B%F\x1b(Bx\x1b$(C0!\x1b.A\x1bNa", MLC_ISO_2022_JP, MLC_UTF8, "テx가á"},
      {"\x1b$B%", MLC_ISO_2022_JP, MLC_UTF8, "\xEF\xBF\xBD"},             // cut inside a character
      {"a\x1b$(", MLC_ISO_2022_JP, MLC_UTF8, "a\xEF\xBF\xBD"},           // cut inside an escape
      {"a\x1b(", MLC_ISO_2022_JP, MLC_UTF8, "a\xEF\xBF\xBD"},
      {"a\x1bN", MLC_ISO_2022_JP, MLC_UTF8, "a\xEF\xBF\xBD"},
      {"\x1b$B%\x80%F", MLC_ISO_2022_JP, MLC_UTF8, "\xEF\xBF\xBD\xEF\xBF\xBDテ"},  // bad second byte
      // An ESC and a byte that starts no escape sequence are characters,
      // at the end of the text as anywhere else.
      {"a\x1bxb", MLC_ISO_2022_JP, MLC_UTF8, "a\x1bxb"},
      {"a\x1bx", MLC_ISO_2022_JP, MLC_UTF8, "a\x1bx"},
  };
  for (const auto& c : cases) EXPECT_EQ(conv(c.in, c.from, c.to), c.out) << c.in;
}

TEST(Charset, OutputIsBoundedOnCharacterBoundaries) {
  EXPECT_EQ(MLC_Text2UEnc("abc", std::span<char>(), MLC_UTF8, MLC_UTF8), -1);
  EXPECT_EQ(conv("abc", MLC_UTF8, MLC_UTF8, 1), "");
  EXPECT_EQ(conv("ééé", MLC_UTF8, MLC_UTF8, 4), "é");      // 3 bytes would split the second
  EXPECT_EQ(conv("\xa4\xa4\xa4\xe5", MLC_BIG5, MLC_UTF8, 6), "中");
  EXPECT_EQ(conv("中文", MLC_UTF8, MLC_BIG5, 4), "\xa4\xa4");
  // A stateful charset is cut where it has returned to ASCII.
  const std::string jp = conv("テストです", MLC_UTF8, MLC_ISO_2022_JP, 12);
  EXPECT_EQ(jp, "\x1b$B%F%9\x1b(B");
  EXPECT_EQ(conv(jp, MLC_ISO_2022_JP, MLC_UTF8), "テス");
  // Long texts of every kind stay inside the buffer.
  std::string big;
  for (int i = 0; i < 300; ++i) big += "中a";
  for (int to : {MLC_UTF8, MLC_BIG5, MLC_GB2312, MLC_ISO_2022_JP, MLC_SHIFT_JIS, MLC_ISO_8859_1})
    EXPECT_LE(conv(big, MLC_UTF8, to, 512).size(), 511u) << to;
}

TEST(Charset, TablesCoverEveryCharset) {
  for (int v = 0; v <= MLC_ISO_8859_15 + 1; ++v)
    EXPECT_EQ(detail::has_tables(v), v != MLC_UNKNOWN && v != MLC_UTF8 && v <= MLC_ISO_8859_15) << v;
}

// The point of the tables: converting loads no iconv module. Run in a fresh
// process, since other tests load them through the iconv path.
TEST(CharsetDeathTest, ConvertingLoadsNoIconvModule) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto convert_all_and_exit = [] {
    std::string buf(256, '\0');
    for (const int v : table_charsets()) {
      MLC_Text2UEnc("\xa4\xa4\xa4\xe5 \x81\x30\x81\x30 \xe9 \x1b$B%F\x1b$(C0!\x1b.F\x1bNa", buf, v, MLC_UTF8);
      MLC_Text2UEnc("中文 テスト 한국 café ł ж € ¥", buf, MLC_UTF8, v);
    }
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
      if (line.find("/gconv/") != std::string::npos) std::exit(1);
    std::exit(0);
  };
  EXPECT_EXIT(convert_all_and_exit(), testing::ExitedWithCode(0), "");
}

TEST(Charset, InvalidSequencesLoseNothingAfterThem) {
  // iconv refuses CP949's A2E8 only after stepping over it; the character
  // after it is kept all the same.
  EXPECT_EQ(conv("\xa2\xe8" "A", MLC_EUC_KR, MLC_UTF8), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(conv("\xa2\xe8\xc7\xd1", MLC_EUC_KR, MLC_UTF8), "\xEF\xBF\xBD" "한");
  EXPECT_EQ(conv("\xc7\xd1\xa2\xe8", MLC_EUC_KR, MLC_UTF8), "한\xEF\xBF\xBD");
  // Elsewhere one byte is passed over and the rest read again.
  EXPECT_EQ(conv("\xa4 \xa4\xa4", MLC_BIG5, MLC_UTF8), "\xEF\xBF\xBD" " 中");
  EXPECT_EQ(conv("\x81\x30\x81 ", MLC_GB18030, MLC_UTF8), "\xEF\xBF\xBD" "0\xEF\xBF\xBD" " ");
}

TEST(Charset, CharactersWrittenInPairs) {
  // Big5-HKSCS has one code for E with macron or caron above; cut between
  // the two, the E stands alone.
  const std::string e_macron = "\xC3\x8A\xCC\x84";
  EXPECT_EQ(conv(e_macron, MLC_UTF8, MLC_BIG5), "\x88\x62");
  EXPECT_EQ(conv(e_macron + "\xC3\x8A", MLC_UTF8, MLC_BIG5), "\x88\x62\x88\x66");
  EXPECT_EQ(conv(e_macron + "\xC3\x8A", MLC_UTF8, MLC_BIG5, 4), "\x88\x62");
  EXPECT_EQ(conv("\x88\x62", MLC_BIG5, MLC_UTF8), e_macron);
  const std::string_view texts[] = {e_macron, "\xC3\x8A\xC3\x8A\xCC\x8C" "x", "\xC3\xAA\xE2\x98\x83\xCC\x8C",
                                 "a\xC3\xAA", "\xC3\xAA\xF3\xA0\x80\x81\xCC\x8C"};
  for (const std::string_view text : texts)
    for (size_t size = 1; size < 12; ++size) same_as_iconv(text, MLC_UTF8, MLC_BIG5, size);
}

// Every byte sequence the tables know, read both ways. Sequences are joined
// by newlines, which no charset takes inside a character, so that each is
// read from its start whatever the one before it was.
TEST(Charset, TablesReadEverySequenceAsIconv) {
  for (const int v : table_charsets()) {
    if (v == MLC_GB2312 || v == MLC_GBK) continue;  // read as GB18030
    if (v == MLC_ISO_2022_JP) continue;             // stateful: below
    SCOPED_TRACE(v);
    for (int b1 = 0; b1 < 256; ++b1) {
      const char c1 = static_cast<char>(b1);
      same_as_iconv(std::string(1, c1), v, MLC_UTF8);  // a lead byte alone
      same_as_iconv(std::string{c1, '\x30'}, v, MLC_UTF8);
      same_as_iconv(std::string{c1, '\x30', '\x81'}, v, MLC_UTF8);
      std::string text;
      for (int b2 = 0; b2 < 256; ++b2) text += {c1, static_cast<char>(b2), '\n'};
      same_as_iconv(text, v, MLC_UTF8);
    }
    if (v == MLC_EUC_JP) {
      for (int b2 = 0; b2 < 256; ++b2) {
        std::string text;
        for (int b3 = 0; b3 < 256; ++b3) text += {'\x8f', static_cast<char>(b2), static_cast<char>(b3), '\n'};
        same_as_iconv(text, v, MLC_UTF8);
      }
    }
  }
  // GB18030's four-byte sequences.
  for (int b1 = 0x81; b1 <= 0xFE; ++b1) {
    for (int b2 = 0x30; b2 <= 0x39; ++b2) {
      std::string text;
      for (int b3 = 0x81; b3 <= 0xFE; ++b3)
        for (int b4 = 0x30; b4 <= 0x39; ++b4)
          text += {static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3), static_cast<char>(b4), '\n'};
      same_as_iconv(text, MLC_GB18030, MLC_UTF8);
    }
  }
}

// Every BMP scalar value and a share of the others written both ways, a page
// of 256 at a time.
TEST(Charset, TablesWriteEveryCharacterAsIconv) {
  std::vector<uint32_t> pages;
  for (uint32_t p = 0; p < 0x100; ++p)
    if (p < 0xD8 || p > 0xDF) pages.push_back(p);
  for (uint32_t plane = 1; plane <= 16; ++plane) pages.insert(pages.end(), {plane << 8, (plane << 8) | 0xFF});
  pages.insert(pages.end(), {0x1F6, 0x2A6, 0xE00, 0xE01});  // emoji, CJK, tags, variation selectors
  std::vector<uint32_t> with_plane2 = pages;  // all of it where Big5-HKSCS and GB18030 have codes
  for (uint32_t p = 0x200; p < 0x300; ++p) with_plane2.push_back(p);
  for (const int v : table_charsets()) {
    SCOPED_TRACE(v);
    for (const uint32_t p : v == MLC_BIG5 || v == MLC_GB18030 ? with_plane2 : pages) {
      std::string text;
      for (uint32_t cp = p << 8; cp < (p + 1) << 8; ++cp) append_utf8(text, cp);
      same_as_iconv(text, MLC_UTF8, v);
    }
  }
}

// Pseudo-random texts (fixed seed): bytes likely to make and break
// characters in every charset, read into UTF-8 and into another charset,
// in buffers that often cut them; and texts of characters from many
// scripts written into every charset.
TEST(Charset, TablesConvertRandomTextsAsIconv) {
  std::mt19937 rng(20261212);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::string_view bytes[] = {
      "\x81\x82\x87\x88\x8e\x8f\xa1\xa2\xa4\xb0\xc7\xd6\xe0\xfe\xff\x80\xfd",
      "\x30\x35\x39\x40\x5c\x62\x7e\x7f\xa1\xa3\xe8\xfc\xfe",
      "aZ0 \n\x1b\x0e\x0f$(B",
  };
  const std::vector<int> values = table_charsets();
  for (int round = 0; round < 3000; ++round) {
    const int from = values[pick(values.size())];
    std::string text;
    for (size_t len = 1 + pick(24); len > 0; --len) {
      if (pick(8) == 0) {
        text += static_cast<char>(rng());
      } else {
        const std::string_view set = bytes[pick(std::size(bytes))];
        text += set[pick(set.size())];
      }
    }
    const int to = pick(2) ? MLC_UTF8 : values[pick(values.size())];
    same_as_iconv(text, from, to, 1 + pick(40));
    same_as_iconv(text, from, MLC_UTF8);
  }
  const uint32_t ranges[][2] = {{0x20, 0x7F},     {0xA0, 0x17F},    {0x300, 0x30F},  {0x391, 0x3C9},
                                {0x401, 0x451},   {0x2010, 0x2030}, {0x3000, 0x30FF}, {0x4E00, 0x4F00},
                                {0x9F00, 0x9FFF}, {0xAC00, 0xAD00}, {0xE000, 0xE100}, {0xF900, 0xFA6F},
                                {0xFF00, 0xFFFF}, {0x20000, 0x20100}, {0x2A600, 0x2A6DF}, {0xE0000, 0xE0080}};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (size_t len = 1 + pick(16); len > 0; --len) {
      if (pick(6) == 0) {
        text += pick(2) ? "\xC3\x8A" : "\xC3\xAA";  // Big5-HKSCS pairs
        if (pick(2)) text += pick(2) ? "\xCC\x84" : "\xCC\x8C";
        continue;
      }
      const auto& r = ranges[pick(std::size(ranges))];
      append_utf8(text, r[0] + static_cast<uint32_t>(pick(r[1] - r[0])));
    }
    const int to = values[pick(values.size())];
    same_as_iconv(text, MLC_UTF8, to, 1 + pick(48));
    same_as_iconv(text, MLC_UTF8, to);
  }
}

// Texts that need no conversion are found eight bytes at a time, and so is
// the valid start of UTF-8: ASCII of every length with something that must
// be converted (or must stay) at every place, word boundaries and the last
// eight bytes included. (The iconv yardstick shares that look, so the
// answers are written out.)
TEST(Charset, ConvertedPartFoundAnywhereInAscii) {
  const struct {
    std::string_view part;
    int from;
    std::string_view want;
  } cases[] = {
      {"\x80", MLC_UTF8, "\xef\xbf\xbd"},
      {"\xe9", MLC_UTF8, "\xef\xbf\xbd"},
      {"\xc3\xa9", MLC_UTF8, "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", MLC_UTF8, "\xf0\x9f\x98\x80"},
      {"\xe9", MLC_ISO_8859_1, "\xc3\xa9"},
      {"\x1f\xe9", MLC_ISO_8859_1, "\x1f\xc3\xa9"},  // a control byte first: the word is read byte by byte
      {"\x1b$B%F\x1b(B", MLC_ISO_2022_JP, "\xe3\x83\x86"},
      {"\x1f\x1b$B%F\x1b(B", MLC_ISO_2022_JP, "\x1f\xe3\x83\x86"},
  };
  for (size_t len = 0; len <= 40; ++len) {
    std::string ascii(len, ' ');
    for (size_t i = 0; i < len; ++i) ascii[i] = static_cast<char>('a' + i % 26);
    for (size_t at = 0; at <= len; ++at) {
      for (const auto& c : cases) {
        std::string text = ascii;
        text.insert(at, c.part);
        std::string want = ascii;
        want.insert(at, c.want);
        EXPECT_EQ(hex(conv(text, c.from, MLC_UTF8)), hex(want)) << hex(text);
      }
    }
  }
}

// ISO-2022-JP: every code of every designated set (each pair on a line of
// its own, which no set takes inside a character), every byte after the G2
// single shift, and texts cut after a designation, a first byte or a part of
// an escape sequence.
TEST(Charset, Iso2022JpReadsEveryDesignatedCodeAsIconv) {
  for (const std::string_view d : kDesignations) {
    SCOPED_TRACE(hex(d));
    for (int b1 = 0; b1 < 256; ++b1) {
      const char c1 = static_cast<char>(b1);
      std::string text(d);
      for (int b2 = 0; b2 < 256; ++b2) text += {c1, static_cast<char>(b2), '\n'};
      same_as_iconv(text, MLC_ISO_2022_JP, MLC_UTF8);
      for (const std::string_view cut : {"", "\x1b", "\x1b$", "\x1b$("})
        same_as_iconv(std::string(d) + std::string(cut) + c1, MLC_ISO_2022_JP, MLC_UTF8);
    }
    for (const std::string_view g2 : kG2Designations) {
      std::string text = std::string(d) + std::string(g2);
      for (int b = 0; b < 256; ++b) text += {'\x1b', 'N', static_cast<char>(b), '\n'};
      same_as_iconv(text, MLC_ISO_2022_JP, MLC_UTF8);
    }
  }
}

// Pseudo-random escape-laden texts (fixed seed) read into UTF-8 and written
// back, and mixed texts written into ISO-2022-JP, in buffers of every small
// size.
TEST(Charset, Iso2022JpConvertsRandomTextsAsIconv) {
  std::mt19937 rng(20261213);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<std::string_view> pieces(std::begin(kDesignations), std::end(kDesignations));
  pieces.insert(pieces.end(), {"\x1b.A", "\x1b.F", "\x1bN", "\x1b", "\x1b$", "\x1b$(", "\x1b(", "\n", "\x0e", " "});
  const std::vector<int> targets = {MLC_UTF8, MLC_ISO_2022_JP, MLC_EUC_JP, MLC_SHIFT_JIS, MLC_EUC_KR, MLC_GB18030};
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (size_t len = 1 + pick(16); len > 0; --len) {
      switch (pick(4)) {
        case 0: text += pieces[pick(pieces.size())]; break;
        case 1: text += static_cast<char>(rng()); break;
        default: text += static_cast<char>(0x21 + pick(94)); break;
      }
    }
    same_as_iconv(text, MLC_ISO_2022_JP, MLC_UTF8);
    same_as_iconv(text, MLC_ISO_2022_JP, targets[pick(targets.size())], 1 + pick(32));
  }
  const std::string_view chars[] = {"a", " ", "\\", "~", "?", "\n", "\x1b", "¥", "‾", "テ", "亜", "Ω", "Ж",
                                    "한", "丂", "é", "｡", "😀", "\xF3\xA0\x80\x81"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (size_t len = 1 + pick(10); len > 0; --len) text += chars[pick(std::size(chars))];
    for (size_t size = 1; size <= 24; size += 1 + pick(3)) same_as_iconv(text, MLC_UTF8, MLC_ISO_2022_JP, size);
    same_as_iconv(text, MLC_UTF8, MLC_ISO_2022_JP);
  }
}

// The one UTF-8 check of the reader, the mail pages and the delivery agent.
TEST(Charset, ValidUtf8RefusesOverlongSurrogatesAndCutSequences) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ASCII, longer than eight bytes", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true},
      {"\xC0\x80", false},                       // overlong NUL
      {"\xE0\x80\xAF", false},                   // overlong "/"
      {"abcdefgh\xED\xA0\x80", false},           // a surrogate after a full word
      {"\xF4\x90\x80\x80", false},               // past U+10FFFF
      {"\xE2\x82", false},                       // cut at the end
      {"\xC3\x28", false},                       // no continuation byte
      {"\x80", false},                           // a continuation byte alone
  };
  for (const auto& c : cases) EXPECT_EQ(platform::valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}
