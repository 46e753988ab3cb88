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
