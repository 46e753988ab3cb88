// Reading stored messages for display: charsets, MIME shapes, attachments,
// hostile and damaged messages.
#include <gtest/gtest.h>
#include <iconv.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "message/message.h"

namespace {

using message::Attachment;
using message::View;

// `utf8` in charset `name`, through the C library's iconv (the yardstick).
std::string encode(const char* name, std::string_view utf8) {
  iconv_t cd = iconv_open(name, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << name;
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* o = out.data();
  size_t o_left = out.size();
  EXPECT_NE(iconv(cd, &in, &in_left, &o, &o_left), static_cast<size_t>(-1)) << name;
  EXPECT_NE(iconv(cd, nullptr, nullptr, &o, &o_left), static_cast<size_t>(-1)) << name;
  iconv_close(cd);
  out.resize(out.size() - o_left);
  return out;
}

std::string base64(std::string_view in) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += i + 1 < in.size() ? a[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? a[v & 63] : '=';
  }
  return out;
}

// Every byte as "=XX" (valid Q and quoted-printable).
std::string hex_escaped(std::string_view in, char escape) {
  static constexpr char h[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : in) {
    out += escape;
    out += h[static_cast<unsigned char>(c) >> 4];
    out += h[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

View read(std::string_view text) {
  View v;
  EXPECT_TRUE(message::read_message(text, v).ok());
  return v;
}

bool has_notice(const View& v, std::string_view words) {
  for (const auto& n : v.notices)
    if (n.find(words) != std::string::npos) return true;
  return false;
}

std::string notices(const View& v) {
  std::string s;
  for (const auto& n : v.notices) s += n + "\n";
  return s;
}

// Each charset of the platform's table (and two outside it), labelled as
// mailers label them, in encoded words (B and Q), raw 8-bit header text,
// display names, and bodies in every transfer encoding.
TEST(MessageRead, CharsetsInHeadersAndBodies) {
  const struct {
    const char* label;  // as written in the message
    const char* iconv;  // what the sample is encoded with
    std::string_view text;
  } cases[] = {
      {"UTF-8", "UTF-8", "Grüße — 日本語 😀"},
      {"ISO-8859-1", "ISO-8859-1", "Café déjà vu"},
      {"iso-8859-1", "WINDOWS-1252", "€uro “quoted”"},  // read as its superset
      {"Windows-1252", "WINDOWS-1252", "“Quotes” – €5"},
      {"ISO-8859-2", "ISO-8859-2", "Zażółć gęślą jaźń"},
      {"KOI8-R", "KOI8-R", "Привет мир"},
      {"Shift_JIS", "SHIFT_JIS", "日本語のテキスト"},
      {"shift_jis", "CP932", "①番の件"},  // Windows-31J characters under the plain label
      {"EUC-JP", "EUC-JP", "日本語のテキスト"},
      {"ISO-2022-JP", "ISO-2022-JP", "日本語のテキスト"},
      {"EUC-KR", "EUC-KR", "한국어 메일"},
      {"ks_c_5601-1987", "CP949", "한국어 메일"},
      {"Big5", "BIG5", "繁體中文"},
      {"GB2312", "GB2312", "简体中文"},
      {"GBK", "GBK", "简体中文"},
      {"GB18030", "GB18030", "简体中文 😀"},
      {"ISO-8859-7", "ISO-8859-7", "Καλημέρα"},       // outside the table: iconv
      {"windows-1250", "WINDOWS-1250", "Příliš žluťoučký"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bytes = encode(c.iconv, c.text);
    const std::string word_b = std::string("=?") + c.label + "?B?" + base64(bytes) + "?=";
    const std::string word_q = std::string("=?") + c.label + "?Q?" + hex_escaped(bytes, '=') + "?=";
    const std::string type = std::string("Content-Type: text/plain; charset=\"") + c.label + "\"\n";
    const std::string head = "From: " + word_b + " <a@example.com>\nTo: " + word_q + " <b@example.com>\n";

    View v = read(head + "Subject: Re: " + word_b + "\n" + type + "\n" + bytes + "\n");
    EXPECT_EQ(v.subject, "Re: " + std::string(c.text));
    EXPECT_EQ(v.text_body, std::string(c.text) + "\n");
    EXPECT_NE(v.from.find(c.text), std::string::npos) << v.from;
    EXPECT_NE(v.from.find("<a@example.com>"), std::string::npos) << v.from;
    EXPECT_NE(v.to.find(c.text), std::string::npos) << v.to;
    EXPECT_TRUE(v.notices.empty()) << notices(v);

    // Raw 8-bit subject read in the body's charset; Q subject; base64 body.
    v = read("Subject: " + bytes + "\n" + type + "Content-Transfer-Encoding: base64\n\n" + base64(bytes) + "\n");
    EXPECT_EQ(v.subject, c.text);
    EXPECT_EQ(v.text_body, c.text);
    v = read("Subject: " + word_q + "\n" + type + "Content-Transfer-Encoding: quoted-printable\n\n" +
             hex_escaped(bytes, '=') + "=\n!\n");
    EXPECT_EQ(v.subject, c.text);
    EXPECT_EQ(v.text_body, std::string(c.text) + "!\n");
  }
}

TEST(MessageRead, HeaderText) {
  const struct {
    std::string_view field;
    std::string_view subject;
  } cases[] = {
      // A character split between two adjacent words; blanks between words go.
      {"=?UTF-8?B?w6k=?=\n =?UTF-8?B?qQ==?= x", "é\xef\xbf\xbd x"},
      {"=?UTF-8?B?5pel?= =?UTF-8?B?5pys?=", "日本"},
      {"=?UTF-8?Q?caf=C3?= =?UTF-8?Q?=A9?= au lait", "café au lait"},
      // Words in two charsets, text around them kept.
      {"Re: =?ISO-8859-1?Q?caf=E9?= =?KOI8-R?B?8NLJ18XU?= !", "Re: caféПривет !"},
      // Not words: kept as text.
      {"=?UTF-8?X?abc?= =?UTF-8?B?@@@?= =?", "=?UTF-8?X?abc?= =?UTF-8?B?@@@?= =?"},
      // Invalid UTF-8 in a UTF-8 word, raw bytes in no charset: replaced or read as Windows-1252.
      {"=?UTF-8?B?/w==?= caf\xe9", "\xef\xbf\xbd café"},
      // An unknown charset: the bytes as UTF-8 when they are, else Windows-1252.
      {"=?x-unknown?Q?=C3=A9?= =?x-other?Q?=E9?=", "éé"},
      // Raw ISO-2022-JP.
      {"\x1b$BF|K\\8l\x1b(B", "日本語"},
      // Control characters become blanks.
      {"a\x01" "b\r\n\tc =?UTF-8?Q?x=0Ay?=", "a b c x y"},
  };
  for (const auto& c : cases) {
    const View v = read("Subject: " + std::string(c.field) + "\n\nbody\n");
    EXPECT_EQ(v.subject, c.subject) << c.field;
  }
}

TEST(MessageRead, AddressesAndDate) {
  const View v = read(
      "From: \"Doe, Jane\" <jane@example.com>\n"
      "To: =?UTF-8?Q?=22Boss=22_=3Cboss=40example=2Ecom=3E?= <evil@example.net>, b@example.com\n"
      "Cc: team: x@example.com, y@example.com;, undisclosed-recipients:;\n"
      "Reply-To: <r@xn--bcher-kva.example>\n"
      "Date: Tue, 01 Jul 2025 10:20:30 +0200\n\nhi\n");
  EXPECT_EQ(v.from, "\"Doe, Jane\" <jane@example.com>");
  // A name that looks like an address stays a quoted name.
  EXPECT_EQ(v.to, "\"\\\"Boss\\\" <boss@example.com>\" <evil@example.net>, b@example.com");
  EXPECT_EQ(v.cc, "team: x@example.com, y@example.com;, undisclosed-recipients:;");
  EXPECT_EQ(v.reply_to, "r@xn--bcher-kva.example");  // never shown as look-alike Unicode
  EXPECT_EQ(v.date_text, "Tue, 01 Jul 2025 10:20:30 +0200");
  EXPECT_EQ(v.date, 1751358030);
  EXPECT_EQ(read("Date: someday\n\nx").date, 0);
  // Direction controls in a name (here an override and an isolate, raw and
  // encoded) could turn the address shown beside it around: they go.
  const View bidi = read(
      "From: \"Sup\xe2\x80\xaeport\" <a@example.com>\n"
      "To: =?UTF-8?B?4oGmTWFsbG9yeQ==?= <m@example.com>\n\nx");
  EXPECT_EQ(bidi.from, "Support <a@example.com>");
  EXPECT_EQ(bidi.to, "Mallory <m@example.com>");
}

struct Expected {
  std::string name;
  std::string type;
  size_t size;
  std::string cid = {};
  bool is_inline = false;
};

void expect_attachments(const View& v, const std::vector<Expected>& want) {
  ASSERT_EQ(v.attachments.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Attachment& a = v.attachments[i];
    EXPECT_EQ(a.index, static_cast<int>(i));
    EXPECT_EQ(a.file_name, want[i].name);
    EXPECT_EQ(a.content_type, want[i].type);
    EXPECT_EQ(a.size, want[i].size);
    EXPECT_EQ(a.content_id, want[i].cid);
    EXPECT_EQ(a.is_inline, want[i].is_inline);
  }
}

const std::string kShapes =
    "From: a@example.com\nSubject: shapes\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\n\n"
    "preamble\n"
    "--outer\n"
    "Content-Type: multipart/alternative; boundary=alt\n\n"
    "--alt\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
    "Gr=C3=BC=C3=9Fe\n"
    "--alt\nContent-Type: multipart/related; boundary=\"rel\"\n\n"
    "--rel\nContent-Type: text/html; charset=iso-8859-1\n\n<p>caf\xe9 <img src=\"cid:logo@x\"></p>\n"
    "--rel\nContent-Type: image/png; name=logo.png\nContent-ID: <logo@x>\n"
    "Content-Disposition: inline\nContent-Transfer-Encoding: base64\n\niVBORw0K\nGgo=\n"
    "--rel--\n"
    "--alt--\n"
    "--outer\n"
    "Content-Type: application/pdf\nContent-Disposition: attachment;\n"
    " filename*0*=UTF-8''%E2%82%AC%20;\n filename*1=\"report.pdf\"\n"
    "Content-Transfer-Encoding: base64\n\nJVBERi0=\n"
    "--outer\n"
    "Content-Type: text/plain; name=\"=?ISO-8859-1?Q?r=E9sum=E9=2Etxt?=\"\n"
    "Content-Disposition: attachment\n\nsecond text\n"
    "--outer\n"
    "Content-Type: message/rfc822\n\n"
    "From: b@example.com\nSubject: inner\n"
    "Content-Type: multipart/mixed; boundary=in\n\n"
    "--in\n\ninner text\n--in\nContent-Type: text/csv\n\n1,2\n--in--\n"
    "--outer--\n"
    "epilogue\n";

TEST(MessageRead, MultipartShapes) {
  const View v = read(kShapes);
  EXPECT_EQ(v.subject, "shapes");
  EXPECT_EQ(v.text_body, "Grüße");
  EXPECT_EQ(v.html_body, "<p>café <img src=\"cid:logo@x\"></p>");
  expect_attachments(v, {{"logo.png", "image/png", 8, "logo@x", true},
                         {"€ report.pdf", "application/pdf", 5},
                         {"résumé.txt", "text/plain", 11},
                         {"", "text/plain", 10},  // the attached message's text: a second text body
                         {"", "text/csv", 3}});
  EXPECT_TRUE(v.notices.empty()) << notices(v);

  // Only HTML: no text body. A single part and digests.
  const View html = read("Content-Type: text/html\n\n<b>x</b>");
  EXPECT_EQ(html.html_body, "<b>x</b>");
  EXPECT_TRUE(html.text_body.empty());
  const View digest = read(
      "Content-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: one\n\nfirst\n--d\n\nSubject: two\n\nsecond\n--d--\n");
  EXPECT_EQ(digest.text_body, "first");
  expect_attachments(digest, {{"", "text/plain", 6}});

  // A boundary that looks like an encoded word is the boundary as written.
  const View worded = read(
      "Content-Type: multipart/mixed; boundary=\"=?utf-8?q?b?=\"\n\n"
      "--=?utf-8?q?b?=\nContent-Type: text/plain\n\nbody\n"
      "--=?utf-8?q?b?=\nContent-Type: text/csv\n\na,b\n--=?utf-8?q?b?=--\n");
  EXPECT_EQ(worded.text_body, "body");
  expect_attachments(worded, {{"", "text/csv", 3}});
}

TEST(MessageRead, ExtractAttachment) {
  const struct {
    int index;
    std::string_view data;
    std::string_view name;
  } cases[] = {{0, "\x89PNG\r\n\x1a\n", "logo.png"}, {1, "%PDF-", "€ report.pdf"},
               {2, "second text", "résumé.txt"}, {4, "1,2", ""}};
  for (const auto& c : cases) {
    Attachment meta;
    std::string data = "old";
    ASSERT_TRUE(message::extract_attachment(kShapes, c.index, meta, data).ok()) << c.index;
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(meta.index, c.index);
    EXPECT_EQ(meta.file_name, c.name);
    EXPECT_EQ(meta.size, c.data.size());
  }
  for (const int index : {-1, 5, 1000}) {
    Attachment meta;
    std::string data;
    EXPECT_EQ(message::extract_attachment(kShapes, index, meta, data).code(), -2) << index;
    EXPECT_TRUE(data.empty());
  }
  View v;
  EXPECT_EQ(message::read_message("", v).code(), -1);
}

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// `levels` multiparts one inside the other, none closed.
std::string nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i)
    s += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
  return s;
}

// Damaged and hostile messages: what can be read is shown, with what was
// left out said in words.
TEST(MessageRead, DamagedMessages) {
  const struct {
    std::string name;
    std::string text;
    std::string_view body;     // the text body expected
    size_t attachments;
    std::string_view notice;   // words of the notice expected ("" for none)
  } cases[] = {
      {"cut in a part", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b\nContent-Type: image/gif\n\nGIF8",
       "first", 1, "cut short"},
      {"cut in the header", "Subject: x\nContent-Type: text/pl", "", 1, ""},
      {"cut in a base64 group", "Content-Transfer-Encoding: base64\n\naGVsbG8gd29yb", "hello wor", 0, "damaged"},
      {"base64 without padding", "Content-Transfer-Encoding: base64\n\naGVsbG8gd29ybGQ", "hello world", 0, ""},
      {"base64 garbage", "Content-Transfer-Encoding: base64\n\naGVs!!**bG8=\n~~~~", "hello", 0, "damaged"},
      {"no delimiter at all", "Content-Type: multipart/mixed; boundary=b\n\njust text\n", "just text\n", 0,
       "told apart"},
      {"no boundary parameter", "Content-Type: multipart/mixed\n\njust text\n", "just text\n", 0, ""},
      {"boundary prefix is no delimiter",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--bx\ntwo\n--b--\n", "one\n--bx\ntwo", 0, ""},
      {"too many parts",
       "Content-Type: multipart/mixed; boundary=b\n\n" + repeat("--b\nContent-Type: image/gif\n\nx\n", 3000) + "--b--\n",
       "", 499, "more parts"},
      {"nested too deep", nested(5000) + "\ndeep text\n", "", 0, "nested too deeply"},
      {"nested within the limit", nested(19) + "\ndeep text\n", "deep text\n", 0, "cut short"},
      {"messages nested too deep", repeat("Content-Type: message/rfc822\n\n", 5000) + "\ndeep\n", "", 0,
       "nested too deeply"},
      {"long header line", "Subject: " + std::string(1 << 20, 'x') + "\n\nbody\n", "body\n", 0, "header"},
      {"long folded field",
       "To: " + repeat("a@example.com,\n ", 100000) + "\nContent-Type: text/plain\n\nbody\n", "body\n", 0, "header"},
      {"no header", "just a line\nand another\n", "just a line\nand another\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const View v = read(c.text);
    EXPECT_EQ(v.text_body, c.body);
    EXPECT_EQ(v.attachments.size(), c.attachments);
    if (c.notice.empty()) EXPECT_TRUE(v.notices.empty()) << notices(v);
    else EXPECT_TRUE(has_notice(v, c.notice)) << notices(v);
  }
}

TEST(MessageRead, Limits) {
  message::Limits limits;
  limits.body_bytes = 9;
  limits.field_bytes = 8;
  View v;
  ASSERT_TRUE(message::read_message("Subject: 0123456789\n\nabcdefgh\xc3\xa9xyz", v, limits).ok());
  EXPECT_EQ(v.subject, "0123456");
  EXPECT_EQ(v.text_body, "abcdefgh");  // not inside the é
  EXPECT_TRUE(has_notice(v, "field")) << notices(v);
  EXPECT_TRUE(has_notice(v, "only its beginning is shown")) << notices(v);
}

// Content-Type and Content-Disposition parameters, seen through the one
// attachment of a single-part message.
TEST(MessageFields, ContentParameters) {
  const struct {
    std::string_view fields;  // header lines
    std::string_view type;
    std::string_view name;
    bool is_inline = false;
  } cases[] = {
      // RFC 2231 continuations in any order, numbers given twice or out of range.
      {"Content-Type: application/x; name*2=c.txt; name*0=a; name*1=\"b\"", "application/x", "abc.txt"},
      {"Content-Type: application/x; name*0=a; name*0=b; name*1=c; name*99999=d; name*01=e", "application/x", "ac"},
      // Encoded and plain sections mixed; a character split between two sections.
      {"Content-Type: application/x; name*0*=UTF-8''%E2%82%AC; name*1=\" plain \"; name*2*=%C3%A9",
       "application/x", "€ plain é"},
      {"Content-Type: application/x; name*0*=utf-8'ja'%E6%97; name*1*=%A5.txt", "application/x", "日.txt"},
      // charset'language' prefixes: named, language only, empty, missing.
      {"Content-Type: application/x; name*=iso-8859-1'fr'r%E9sum%E9.txt", "application/x", "résumé.txt"},
      {"Content-Type: application/x; name*=''caf%C3%A9", "application/x", "café"},
      {"Content-Type: application/x; name*='en'caf%E9", "application/x", "café"},
      {"Content-Type: application/x; name*=100%25%zz%", "application/x", "100%%zz%"},
      // The extended value wins over the plain one written for old readers.
      {"Content-Type: application/x\nContent-Disposition: attachment; filename=\"old.txt\"; "
       "filename*=UTF-8''%C3%A9.txt",
       "application/x", "é.txt"},
      // Encoded words in a quoted value; quoted pairs; unterminated quotes and comments.
      {"Content-Type: application/x; name=\"=?UTF-8?B?w6k=?=.txt\"", "application/x", "é.txt"},
      {"Content-Type: application/x; name=\"a\\\"b\\\\c\"", "application/x", "a\"b\\c"},
      {"Content-Type: application/x; name=\"abc; charset=x", "application/x", "abc; charset=x"},
      {"Content-Type: application/x (a; name=no) ; name=yes", "application/x", "yes"},
      {"Content-Type: application/x (a; name=no", "application/x", ""},
      {"Content-Type: application/x; name=\"x\" ; ; =; name; charset", "application/x", "x"},
      // Types that are no pair of tokens.
      {"Content-Type: TEXT/CSV\nContent-Disposition: attachment", "text/csv", ""},
      {"Content-Type: image\nContent-Disposition: attachment", "application/octet-stream", ""},
      {"Content-Type: text/plain/x\nContent-Disposition: attachment", "application/octet-stream", ""},
      {"Content-Type: \"text/html\"\nContent-Disposition: attachment", "application/octet-stream", ""},
      {"Content-Type: (c) text / html (c)\nContent-Disposition: attachment", "text/html", ""},
      // Dispositions.
      {"Content-Type: image/png; name=a.png\nContent-Disposition: INLINE; filename=b.png", "image/png", "b.png", true},
      {"Content-Type: image/png; name=a.png\nContent-Disposition: (x) inline (y)", "image/png", "a.png", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    const View v = read(std::string(c.fields) + "\n\ndata");
    ASSERT_EQ(v.attachments.size(), 1u);
    EXPECT_EQ(v.attachments[0].content_type, c.type);
    EXPECT_EQ(v.attachments[0].file_name, c.name);
    EXPECT_EQ(v.attachments[0].is_inline, c.is_inline);
  }
  // The charset parameter reaches the body; the boundary its parts.
  View v = read("Content-Type: text/plain; charset*0=iso-8859; charset*1=\"-1\"\n\ncaf\xe9");
  EXPECT_EQ(v.text_body, "café");
  v = read("Content-Type: multipart/mixed; boundary*0=\"a b\"; boundary*1==c\n\n--a b=c\n\none\n--a b=c--\n");
  EXPECT_EQ(v.text_body, "one");
}

TEST(MessageFields, Addresses) {
  const std::string long_label = repeat("é", 64);
  const struct {
    std::string field;
    std::string shown;
  } cases[] = {
      {"a@x.example, \"B\" <b@y.example>", "a@x.example, B <b@y.example>"},
      // Groups: named, empty, unterminated, with comments.
      {"team: a@x.example, (c) b@x.example;, solo@x.example", "team: a@x.example, b@x.example;, solo@x.example"},
      {"undisclosed-recipients:;", "undisclosed-recipients:;"},
      {"team: a@x.example", "team: a@x.example;"},
      {"a: b: c@x.example;", "a: c@x.example;"},
      // Comments as names, nested; an obsolete route; obsolete blanks in the address.
      {"jane@x.example (Jane Doe)", "Jane Doe <jane@x.example>"},
      {"<jane@x.example> (Jane (J) Doe)", "Jane (J) Doe <jane@x.example>"},
      {"(not a name) <jane@x.example>", "jane@x.example"},
      {"Jane <@relay1.example,@relay2.example:jane@x.example>", "Jane <jane@x.example>"},
      {"jane . doe @ x . example", "jane.doe@x.example"},
      {"\"jane doe\"@x.example", "\"jane doe\"@x.example"},
      {"a@[192.0.2.1]", "a@[192.0.2.1]"},
      // Names that could pass for addresses or separators stay quoted.
      {"\"a@b.example\" <evil@x.example>", "\"a@b.example\" <evil@x.example>"},
      {"\"x; y\" <z@x.example>, \"p: q\" <r@x.example>", "\"x; y\" <z@x.example>, \"p: q\" <r@x.example>"},
      {"=?UTF-8?B?Qm9zcyA8Ym9zc0B4LmV4YW1wbGU+?= <evil@x.example>", "\"Boss <boss@x.example>\" <evil@x.example>"},
      {"Jane \"Q.\" Public <j@x.example>", "Jane Q. Public <j@x.example>"},
      // Unterminated quotes, comments and angle brackets.
      {"\"Jane <jane@x.example>", "\"Jane <jane@x.example>\" <>"},
      {"jane@x.example (Jane", "Jane <jane@x.example>"},
      {"Jane <jane@x.example", "Jane <jane@x.example>"},
      {"Jane <>", "Jane <>"},
      // Plain words; nothing readable (shown as text).
      {"alice, bob", "alice, bob"},
      {";;;,,,", ";;;,,,"},
      // International domains in their ASCII form (RFC 3492 samples among
      // them), ASCII letters in lower case; a label too long for DNS.
      {"Jürgen <j@Bücher.example>", "Jürgen <j@xn--bcher-kva.example>"},
      {"x@münchen.de", "x@xn--mnchen-3ya.de"},
      {"x@ليهمابتكلموشعربي؟.example", "x@xn--egbpdaj6bu4bxfgehfvwxn.example"},
      {"x@他们为什么不说中文", "x@xn--ihqwcrb4cv8a8dqg056pqjye"},
      {"x@Pročprostěnemluvíčesky.cz", "x@xn--proprostnemluvesky-uyb24dma41a.cz"},
      {"x@3年B組金八先生.jp", "x@xn--3b-ww4c5e180e575a65lsy2b.jp"},
      {"x@" + long_label + ".example", "x@" + std::string(64, '?') + ".example"},
  };
  for (const auto& c : cases) {
    const View v = read("From: " + c.field + "\n\nx");
    EXPECT_EQ(v.from, c.shown) << c.field;
  }
}

TEST(MessageFields, Dates) {
  const struct {
    std::string_view field;
    int64_t date;
  } cases[] = {
      {"Tue, 01 Jul 2025 10:20:30 +0200", 1751358030},
      {"1 Jul 2025 10:20:30 +0200", 1751358030},                       // no weekday
      {"Tue, 1 Jul 2025 10:20 +0200", 1751358000},                     // no seconds
      {"  Tue ,1  Jul (x) 2025\t10:20:30   +0200 (CEST) ", 1751358030},  // blanks, comments
      {"Tuesday, 1 July 2025 10:20:30+0200", 1751358030},
      {"Tue, 01 Jul 25 10:20:30 +0200", 1751358030},   // two-digit years
      {"Thu, 01 Jul 99 10:20:30 GMT", 930824430},
      {"Fri, 31 Dec 49 23:59:59 UT", 2524607999},
      {"Sun, 1 Jan 50 00:00:00 +0000", -631152000},
      {"Tue, 01 Jul 125 08:20:30 UTC", 1751358030},   // three-digit year
      {"Tue, 01 Jul 2025 04:20:30 EDT", 1751358030},  // named zones
      {"Tue, 01 Jul 2025 03:20:30 EST", 1751358030},
      {"Tue, 01 Jul 2025 02:20:30 CST", 1751358030},
      {"Tue, 01 Jul 2025 01:20:30 MST", 1751358030},
      {"Tue, 01 Jul 2025 01:20:30 PDT", 1751358030},
      {"Tue, 01 Jul 2025 00:20:30 PST", 1751358030},
      {"Tue, 01 Jul 2025 08:20:30 A", 1751358030},    // military zones read as -0000
      {"Tue, 01 Jul 2025 08:20:30 CEST", 1751358030},  // a zone of no known offset
      {"Tue, 01 Jul 2025 08:20:30", 1751358030},      // no zone
      {"Tue, 01 Jul 2025 13:50:30 +0530", 1751358030},
      {"Tue, 01 Jul 2025 04:50:30 -0330", 1751358030},
      {"Tue Jul  1 08:20:30 2025", 1751358030},       // the C library's form
      {"1 Jul 2025", 1751328000},
      {"29 Feb 2024 00:00:00 +0000", 1709164800},
      {"Tue, 29 Feb 2000 12:00:00 Z", 951825600},
      // Garbage and values out of range.
      {"", 0},
      {"someday", 0},
      {"29 Feb 2023 00:00:00 +0000", 0},
      {"31 Apr 2025 00:00:00 +0000", 0},
      {"0 Jan 2025 00:00:00 +0000", 0},
      {"1 Jan 1899 00:00:00 +0000", 0},
      {"1 Jan 0099 00:00:00 +0000", 0},
      {"1 Jan 2025 24:00:00 +0000", 0},
      {"1 Jan 2025 10:60:00 +0000", 0},
      {"1 Jan 2025 10:00:61 +0000", 0},
      {"1 Jan 2025 10:00:00 +0060", 0},
      {"1 Jan 2025 10:00:00 +02", 0},
      {"1 Jan 2025 10:00:00 +0200 +0300", 0},
      {"1 Jan Feb 2025 10:00:00", 0},
      {"1 2 Jan 2025", 0},
      {"1 Jan 20255", 0},
      {"2025-07-01T10:20:30Z", 0},
      {"1 Jan 2025 1:2:3:4", 0},
  };
  for (const auto& c : cases) {
    const View v = read("Date: " + std::string(c.field) + "\n\nx");
    EXPECT_EQ(v.date, c.date) << c.field;
  }
}

// A hostile 1 MiB field of each shape is read in time linear in its size.
TEST(MessageFields, LongFieldsStayLinear) {
  message::Limits limits;
  limits.header_bytes = 8 << 20;
  limits.field_bytes = 4 << 20;
  constexpr size_t kMiB = 1 << 20;
  const auto fill = [](std::string_view unit) { return repeat(unit, kMiB / unit.size()); };
  const struct {
    std::string_view field;
    std::string_view unit;  // repeated to 1 MiB
  } shapes[] = {
      {"From: ", "a,"}, {"From: ", "("}, {"From: ", "\""}, {"From: ", "x:"}, {"From: ", "<a@\xc3\xa9"},
      {"Content-Type: application/x; name=", "\""}, {"Content-Type: application/x", "; name*1*=%"},
      {"Content-Disposition: attachment", "(;"}, {"Date: ", "1 "}, {"Date: ", "("},
  };
  View v;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(std::string(shape.field) + std::string(shape.unit));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(message::read_message(std::string(shape.field) + fill(shape.unit) + "\n\nx", v, limits).ok());
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // About 20 ms in a release build, 2 s under the sanitizers; a parser in
    // the square of the length would take hours.
    EXPECT_LT(ms, 20000);
    if (shape.unit == "a,") {
      EXPECT_EQ(v.from.size(), kMiB / 2 * 3 - 2);  // every address read
    }
  }
  // Many continuation sections, written last to first, all joined.
  std::string sections;
  for (int i = 9999; i >= 0; --i) sections += "; name*" + std::to_string(i) + "*=%41";
  ASSERT_TRUE(message::read_message("Content-Type: application/x" + sections + "\n\nx", v, limits).ok());
  ASSERT_EQ(v.attachments.size(), 1u);
  EXPECT_EQ(v.attachments[0].file_name, std::string(10000, 'A'));
}

TEST(SafeFileName, HostileNames) {
  const struct {
    std::string name;
    std::string safe;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"..\\..\\win.ini", "_.._win.ini"},
      {std::string("a\0b.txt", 7), "ab.txt"},
      {"say \"hi\" 'there'.txt", "say _hi_ _there_.txt"},
      {"a:b*c?d<e>f|g", "a_b_c_d_e_f_g"},
      {"line\r\nbreak\t.txt", "linebreak.txt"},
      {"invoice\xe2\x80\xaegpj.exe", "invoicegpj.exe"},  // right-to-left override
      {"zero\xe2\x80\x8bwidth.txt", "zerowidth.txt"},
      {"  ...hidden. . ", "hidden"},
      {"caf\xe9.txt", "caf.txt"},  // not UTF-8: the byte goes
      {"日本語.txt", "日本語.txt"},
      {"CON.txt", "_CON.txt"},
      {"com1", "_com1"},
      {"", "attachment"},
      {"../", "_"},
      {"...", "attachment"},
      {"\xe2\x80\xae", "attachment"},
      {std::string(300, 'a') + ".pdf", std::string(116, 'a') + ".pdf"},
      {repeat("日", 100), repeat("日", 40)},
      {std::string(119, 'a') + "日本", std::string(119, 'a')},
      {std::string(200, 'a') + "." + std::string(40, 'b'), std::string(120, 'a')},
  };
  for (const auto& c : cases) {
    const std::string safe = message::safe_file_name(c.name);
    EXPECT_EQ(safe, c.safe) << c.name;
    EXPECT_LE(safe.size(), 120u);
  }
}

}  // namespace
