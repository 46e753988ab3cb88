// The delivery agent's reading of subjects and senders.
#include <gtest/gtest.h>

#include <string>

#include "parse.h"
#include "platform/charset.h"

using deliver::decode_subject;
using deliver::parse_message;

TEST(DeliverParse, SubjectsKeepTheirCharset) {
  const struct {
    std::string_view raw;
    int content;  // Content-Type charset value
    std::string_view text;
    int charset;
  } cases[] = {
      {"=?UTF-8?B?R3LDvMOfZSBhdXMgTcO8bmNoZW4=?=", 0, "Grüße aus München", MLC_UTF8},
      {"=?Big5?B?tPq41bZspfM=?=", 0, "\xb4\xfa\xb8\xd5\xb6\x6c\xa5\xf3", MLC_BIG5},
      {"=?gb2312?B?suLK1NPKvP4=?=", 0, "\xb2\xe2\xca\xd4\xd3\xca\xbc\xfe", MLC_GB2312},
      {"=?ISO-2022-JP?B?GyRCRnxLXDhsJE43b0w+GyhC?=", 0, "\x1b$BF|K\\8l$N7oL>\x1b(B", MLC_ISO_2022_JP},
      {"=?iso-8859-1?q?caf=E9_au_lait?=", 0, "caf\xe9 au lait", MLC_ISO_8859_1},
      {"=?utf-8*en?Q?a?=", 0, "a", MLC_UTF8},  // language suffix
      // Folded words, blanks between words dropped, text around them kept.
      {" Re: =?UTF-8?Q?caf=C3=A9?=\r\n =?UTF-8?Q?_cr=C3=A8me?= !\r\n", 0, "Re: café crème !", MLC_UTF8},
      // Words in two charsets: converted to UTF-8.
      {"=?Big5?B?pKSk5Q==?= =?ISO-8859-1?Q?caf=E9?=", 0, "中文café", MLC_UTF8},
      // A charset outside the table: converted to UTF-8.
      {"=?windows-1250?Q?=B9?=", 0, "ą", MLC_UTF8},
      // Not encoded words: kept as text.
      {"=?UTF-8?B?***?= =?x?Z?y?= =?", 0, "=?UTF-8?B?***?= =?x?Z?y?= =?", MLC_US_ASCII},
      // Raw 8-bit text: UTF-8 when it reads so, else the message's charset,
      // else the default (ISO-8859-1 when that is UTF-8 or none).
      {"Gr\xc3\xbc\xc3\x9f" "e", MLC_ISO_8859_1, "Grüße", MLC_UTF8},
      {"caf\xe9", 0, "caf\xe9", MLC_ISO_8859_1},
      {"\xa4\xa4\xa4\xe5", MLC_BIG5, "\xa4\xa4\xa4\xe5", MLC_BIG5},
      {"\x1b$B%F%9%H\x1b(B", 0, "\x1b$B%F%9%H\x1b(B", MLC_ISO_2022_JP},
      {"tab\x0bhere", 0, "tab\x0bhere", MLC_US_ASCII},  // control characters stay
      {"=?UTF-8?Q?a=0D=0Ab=00c?=", 0, "a  b c", MLC_UTF8},
      {"", 0, "", MLC_US_ASCII},
  };
  for (const auto& c : cases) {
    std::string text;
    int charset = -1;
    decode_subject(c.raw, c.content, MLC_UTF8, text, charset);
    EXPECT_EQ(text, c.text) << c.raw;
    EXPECT_EQ(charset, c.charset) << c.raw;
  }
  std::string text;
  int charset = -1;
  decode_subject("caf\xe9", 0, MLC_WINDOWS_1251, text, charset);
  EXPECT_EQ(charset, MLC_WINDOWS_1251);
}

TEST(DeliverParse, Messages) {
  deliver::ParsedMessage m;
  parse_message("From: \"Bob B.\" <bob@example.org>\r\nTo: ann@example.org\r\n"
                "Subject: =?Big5?B?pKSk5Q==?=\r\nContent-Type: text/plain; charset=big5\r\n\r\nbody\r\n",
                0, m);
  EXPECT_EQ(m.subject, "\xa4\xa4\xa4\xe5");
  EXPECT_EQ(m.subject_charset, MLC_BIG5);
  EXPECT_EQ(m.from, "bob@example.org");

  parse_message("From: x@y.example\nContent-Type: text/plain; charset=iso-8859-1\n\n", 0, m);
  EXPECT_EQ(m.subject, "");
  EXPECT_EQ(m.subject_charset, MLC_UTF8);
  parse_message("Subject: caf\xe9\nContent-Type: text/plain; charset=iso-8859-2\n\n", 0, m);
  EXPECT_EQ(m.subject_charset, MLC_ISO_8859_2);

  for (std::string_view junk : {std::string_view(""), std::string_view("\0\0\0", 3), std::string_view("no headers at all"),
                                std::string_view("Subject:\n\n"), std::string_view("From: <<<@>>>\n\n")}) {
    parse_message(junk, 0, m);
    EXPECT_EQ(m.from, "");
  }
}

TEST(DeliverParse, EncodedWords) {
  const std::string longest_text(deliver::kMaxEncodedWord - 12, 'a');
  const std::string longest = "=?UTF-8?Q?" + longest_text + "?=";
  const std::string too_long = "=?UTF-8?Q?" + std::string(deliver::kMaxEncodedWord - 11, 'a') + "?=";
  const struct {
    std::string_view raw;
    std::string_view text;
    int charset;
  } cases[] = {
      // Adjacent words: no blank, blanks and tabs, text between them.
      {"=?UTF-8?Q?a?==?UTF-8?Q?b?=", "ab", MLC_UTF8},
      {"=?UTF-8?Q?a?= \t =?UTF-8?Q?b?=", "ab", MLC_UTF8},
      {"=?UTF-8?Q?a?= x =?UTF-8?Q?b?=", "a x b", MLC_UTF8},
      // A character split between two words of one charset, among others.
      {"=?ISO-8859-1?Q?caf=E9?= =?UTF-8?Q?=E2=9C?= =?UTF-8?Q?=93?=", "café✓", MLC_UTF8},
      {"=?windows-1250?Q?=B9?= =?WINDOWS-1250?Q?=E6?=", "ąć", MLC_UTF8},
      {"=?windows-1250?Q?a=81z?=", "a\xef\xbf\xbdz", MLC_UTF8},  // invalid in its charset
      // Malformed: empty or ill-formed charset, no encoding, a blank or a
      // "?" in the text, no end. A malformed word hides none after it.
      {"=??Q?a?= =?*en?Q?a?= =?utf(8)?Q?a?= =?utf-8??a?= =?utf-8?QQ?a?=",
       "=??Q?a?= =?*en?Q?a?= =?utf(8)?Q?a?= =?utf-8??a?= =?utf-8?QQ?a?=", MLC_US_ASCII},
      {"=?utf-8?Q?a b?= =?utf-8?Q?c?=", "=?utf-8?Q?a b?= c", MLC_UTF8},
      {"=?utf-8?Q?=?utf-8?Q?x?=", "=?utf-8?Q?x", MLC_UTF8},
      {"=?utf-8?Q?a?b?= =?utf-8?B?YQ", "=?utf-8?Q?a?b?= =?utf-8?B?YQ", MLC_US_ASCII},
      // The longest word taken, and one byte more.
      {longest, longest_text, MLC_UTF8},
      {too_long, too_long, MLC_US_ASCII},
  };
  for (const auto& c : cases) {
    std::string text;
    int charset = -1;
    decode_subject(c.raw, 0, MLC_UTF8, text, charset);
    EXPECT_EQ(text, c.text) << c.raw;
    EXPECT_EQ(charset, c.charset) << c.raw;
  }
}

TEST(DeliverParse, HeaderFields) {
  const struct {
    std::string_view message;
    std::string_view subject;
    std::string_view from;
    int subject_charset;
  } cases[] = {
      {"From x@y.example Mon Jan  1 00:00:00 2024\nSUBJECT : a\n\tb\nfrom: <c@d.example>\n\n", "a\tb",
       "c@d.example", MLC_US_ASCII},
      {"Subject: one\r\nnot a field\r\nFrom: a@b.example, c@d.example\r\nFrom: e@f.example\r\nSubject: two\r\n\r\n",
       "one", "a@b.example", MLC_US_ASCII},
      {" stray\n continued\nSubject: x\n\nSubject: body\nFrom: body@b.example\n", "x", "", MLC_US_ASCII},
      // The last Content-Type gives the charset of raw text.
      {"Content-Type: text/plain; charset=big5\nContent-Type: text/plain; charset=koi8-r\nSubject: \xe1\n\n",
       "\xe1", "", MLC_KOI8_R},
  };
  for (const auto& c : cases) {
    deliver::ParsedMessage m;
    parse_message(c.message, 0, m);
    EXPECT_EQ(m.subject, c.subject) << c.message;
    EXPECT_EQ(m.from, c.from) << c.message;
    EXPECT_EQ(m.subject_charset, c.subject_charset) << c.message;
  }
}

TEST(DeliverParse, LongHeadersAreCut) {
  std::string pathological;
  while (pathological.size() < (1u << 20)) pathological += "=?a?Q?x";
  // A megabyte of "=?" that start no word: all of it text.
  std::string text;
  int charset = -1;
  decode_subject(pathological, 0, MLC_UTF8, text, charset, pathological.size());
  EXPECT_EQ(text, pathological);
  EXPECT_EQ(charset, MLC_US_ASCII);

  // In a message, the subject's first 16 KiB (its leading blank included).
  deliver::ParsedMessage m;
  parse_message("From: a@b.example\r\nSubject: " + pathological + "\r\n\r\n", 0, m);
  EXPECT_EQ(m.subject, pathological.substr(0, deliver::kDefaultMaxSubject - 1));
  EXPECT_EQ(m.from, "a@b.example");

  // Fields after the first 256 KiB are not read. A huge address list before
  // them is never parsed, and a huge sender is parsed from its first 1 KiB.
  std::string to = "To: ";
  while (to.size() < (1u << 20)) to += "a,b,\r\n ";
  const std::string message = to + "x\r\nFrom: c@d.example\r\nSubject: s\r\n\r\n";
  parse_message(message, 0, m);
  EXPECT_EQ(m.from, "");
  EXPECT_EQ(m.subject, "");
  parse_message(message, 0, m, {.header_bytes = message.size(), .subject_bytes = 100});
  EXPECT_EQ(m.from, "c@d.example");
  EXPECT_EQ(m.subject, "s");
  parse_message("From: e@f.example, " + to.substr(4) + "\r\n\r\n", 0, m);
  EXPECT_EQ(m.from, "e@f.example");

  // A cut inside a UTF-8 character leaves the character out.
  const struct {
    std::string_view raw;
    size_t max;
    std::string_view text;
    int charset;
  } cuts[] = {
      {"Gr\xc3\xbc\xc3\x9f" "e", 3, "Gr", MLC_US_ASCII},
      {"Gr\xc3\xbc\xc3\x9f" "e", 4, "Grü", MLC_UTF8},
      {"\xe2\x9c\x93\xe2\x9c\x93", 5, "✓", MLC_UTF8},
      {"caf\xe9 au lait", 4, "caf\xe9", MLC_ISO_8859_1},
  };
  for (const auto& c : cuts) {
    decode_subject(c.raw, 0, MLC_UTF8, text, charset, c.max);
    EXPECT_EQ(text, c.text) << c.raw;
    EXPECT_EQ(charset, c.charset) << c.raw;
  }
}
