// Reading stored messages for display: charsets, MIME shapes, attachments,
// hostile and damaged messages.
#include <gtest/gtest.h>
#include <iconv.h>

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
