// Charset names and values, and conversion with replacement and bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/charset.h"

namespace {

std::string conv(std::string_view text, int from, int to, size_t size = 512) {
  std::string buf(size, '\x7f');
  const int n = MLC_Text2UEnc(text, buf, from, to);
  EXPECT_GE(n, 0);
  EXPECT_LT(static_cast<size_t>(n), size);
  EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
  return buf.substr(0, static_cast<size_t>(n));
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
