#include "parse.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "platform/charset.h"
#include "platform/mail_text.h"

namespace deliver {
namespace {

// GMime is set up once per process and shut down at exit.
void gmime_once() {
  static const bool done = [] {
    g_mime_init();
    std::atexit([] { g_mime_shutdown(); });
    return true;
  }();
  (void)done;
}

struct GUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
template <class T>
using GObj = std::unique_ptr<T, GUnref>;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Header text with its line folds removed and outer blanks trimmed.
std::string unfold(std::string_view raw) {
  const std::string out = platform::unfold_header(raw);
  const size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const size_t e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The first `limit` bytes of `s`; a UTF-8 character that the cut would
// split is left out whole.
std::string_view cut_text(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t n = limit;
  while (n > 0 && limit - n < 3 && is_utf8_continuation(s[n])) --n;
  return s.substr(0, static_cast<unsigned char>(s[n]) >= 0xc0 ? n : limit);
}

using platform::ascii_iequals;
using platform::has_jis_escape;
using platform::is_ascii;
using platform::is_header_field_name;

struct HeaderFields {
  std::optional<std::string_view> subject;       // the first Subject's value, folds included
  std::optional<std::string_view> from;          // the first From field, whole
  std::optional<std::string_view> content_type;  // the last Content-Type field, whole
};

// Reads a header section field by field, to its first empty line. A field
// is a line and the lines after it that begin with a blank. A line without
// a well-formed "name:" (a mailbox's "From " line, a stray line) is passed
// over with the lines that continue it. Field names are compared without
// case, and blanks between a name and its colon are allowed.
HeaderFields read_fields(std::string_view head) {
  HeaderFields f;
  size_t pos = 0;
  auto line_end = [&head](size_t from) {
    const size_t nl = head.find('\n', from);
    return nl == std::string_view::npos ? head.size() : nl + 1;
  };
  while (pos < head.size()) {
    size_t end = line_end(pos);
    const std::string_view first = head.substr(pos, end - pos);
    if (first == "\n" || first == "\r\n") break;
    while (end < head.size() && (head[end] == ' ' || head[end] == '\t')) end = line_end(end);
    const std::string_view field = head.substr(pos, end - pos);
    pos = end;
    const size_t colon = first.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = first.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!is_header_field_name(name)) continue;
    if (ascii_iequals(name, "Subject")) {
      if (!f.subject) f.subject = field.substr(colon + 1);
    } else if (ascii_iequals(name, "From")) {
      if (!f.from) f.from = field;
    } else if (ascii_iequals(name, "Content-Type")) {
      f.content_type = field;
    }
  }
  return f;
}

// A field for GMime: cut to kMaxParsedField bytes, ended by one line end.
void append_field(std::string& out, std::string_view field) {
  field = cut_text(field, kMaxParsedField);
  while (!field.empty() && is_ws(field.back())) field.remove_suffix(1);
  out += field;
  out += '\n';
}

std::string to_utf8(std::string_view bytes, int charset) {
  std::string buf(bytes.size() * 4 + 16, '\0');
  const int n = MLC_Text2UEnc(bytes, buf, charset, MLC_UTF8);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// Text in a charset outside the table, converted with the system's iconv
// through GMime's converter cache. As with the table's charsets, an invalid
// byte, or a sequence cut at the end, becomes U+FFFD. Text in a charset
// iconv does not know is read as raw text is: as UTF-8 when it is valid
// UTF-8, else as ISO-8859-1.
std::string foreign_to_utf8(std::string_view bytes, std::string_view name) {
  gmime_once();
  const std::string from(name);
  const iconv_t cd = g_mime_iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return to_utf8(bytes, platform::valid_utf8(bytes) ? MLC_UTF8 : MLC_ISO_8859_1);
  std::string out;
  platform::iconv_append(cd, bytes, out);
  g_mime_iconv_close(cd);
  return out;
}

// Control characters that end a header line or a C string become blanks.
void blank_breaks(std::string& s) {
  for (char& c : s)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
}

// A stretch of the subject: text as it stands, or one or more adjacent
// encoded words in one charset.
struct Piece {
  std::string bytes;
  bool word = false;
  int charset = MLC_UNKNOWN;   // a word's charset value; MLC_UNKNOWN outside the table
  std::string_view name;       // a word's charset name
};

bool same_charset(const Piece& a, const EncodedWord& w, int value) {
  return a.charset == value && (value != MLC_UNKNOWN || ascii_iequals(a.name, w.charset));
}

}  // namespace

std::vector<EncodedWord> find_encoded_words(std::string_view text) {
  std::vector<EncodedWord> words;
  size_t i = 0;
  for (;;) {
    const size_t p = text.find("=?", i);
    if (p == std::string_view::npos) break;
    if (EncodedWord w; platform::encoded_word_at(text, p, w)) {
      i = w.end;
      words.push_back(std::move(w));
    } else {
      i = p + 2;
    }
  }
  return words;
}

void decode_subject(std::string_view raw, int content_charset, int default_charset, std::string& text,
                    int& charset, size_t max_bytes) {
  // Values outside the charset table count as none.
  if (MLC_CharsetValueToName(content_charset).empty()) content_charset = MLC_UNKNOWN;
  if (MLC_CharsetValueToName(default_charset).empty()) default_charset = MLC_UNKNOWN;
  const std::string s = unfold(cut_text(raw, max_bytes));
  const std::vector<EncodedWord> words = find_encoded_words(s);

  if (words.empty()) {
    // Raw text: UTF-8 when it reads as UTF-8, else the message's charset,
    // else the host's default for unlabelled text.
    text = s;
    if (is_ascii(s)) {
      charset = has_jis_escape(s) ? MLC_ISO_2022_JP : MLC_US_ASCII;
    } else if (platform::valid_utf8(s)) {
      charset = MLC_UTF8;
    } else if (content_charset != MLC_UNKNOWN && content_charset != MLC_UTF8 && content_charset != MLC_US_ASCII) {
      charset = content_charset;
    } else if (default_charset != MLC_UNKNOWN && default_charset != MLC_UTF8 && default_charset != MLC_US_ASCII) {
      charset = default_charset;
    } else {
      charset = MLC_ISO_8859_1;
    }
    blank_breaks(text);
    return;
  }

  // Blanks between two encoded words are not part of the text, so adjacent
  // words in one charset join into one piece (a character may be split
  // between them).
  std::vector<Piece> pieces;
  size_t literal_start = 0;
  for (const EncodedWord& w : words) {
    const std::string_view literal = std::string_view(s).substr(literal_start, w.begin - literal_start);
    const bool after_word = !pieces.empty() && pieces.back().word;
    const bool blanks = std::all_of(literal.begin(), literal.end(), is_ws);
    const int value = MLC_CharsetWEncToValue(w.charset);
    if (after_word && blanks && same_charset(pieces.back(), w, value)) {
      pieces.back().bytes += w.bytes;
    } else {
      if (!literal.empty() && !(after_word && blanks)) pieces.push_back({std::string(literal), false, MLC_UNKNOWN, {}});
      pieces.push_back({w.bytes, true, value, w.charset});
    }
    literal_start = w.end;
  }
  if (literal_start < s.size()) pieces.push_back({s.substr(literal_start), false, MLC_UNKNOWN, {}});

  bool all_known = true;
  bool literal_ascii = true;
  int word_charset = -1;
  bool one_charset = true;
  for (const auto& p : pieces) {
    if (!p.word) {
      literal_ascii = literal_ascii && is_ascii(p.bytes);
      continue;
    }
    all_known = all_known && p.charset != MLC_UNKNOWN;
    if (word_charset < 0) word_charset = p.charset;
    else if (word_charset != p.charset) one_charset = false;
  }
  text.clear();
  if (all_known && literal_ascii && one_charset) {
    for (const auto& p : pieces) text += p.bytes;
    charset = word_charset;
  } else {
    // Several charsets, or one outside the table: all of it in UTF-8.
    for (const auto& p : pieces) {
      if (!p.word) text += to_utf8(p.bytes, MLC_UTF8);
      else if (p.charset != MLC_UNKNOWN) text += to_utf8(p.bytes, p.charset);
      else text += foreign_to_utf8(p.bytes, p.name);
    }
    charset = MLC_UTF8;
  }
  blank_breaks(text);
}

void parse_message(std::string_view message, int default_charset, ParsedMessage& out, const Limits& limits) {
  out = ParsedMessage{};
  const HeaderFields fields = read_fields(message.substr(0, limits.header_bytes));

  int content_charset = MLC_UNKNOWN;
  if (fields.from || fields.content_type) {
    // GMime sees these two fields only, each of bounded size.
    std::string head;
    if (fields.from) append_field(head, *fields.from);
    if (fields.content_type) append_field(head, *fields.content_type);
    head += '\n';
    gmime_once();
    GObj<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(head.data(), head.size()));
    GObj<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GObj<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
    if (msg) {
      if (GMimeObject* part = g_mime_message_get_mime_part(msg.get())) {
        if (const char* cs = g_mime_object_get_content_type_parameter(part, "charset"))
          content_charset = MLC_CharsetWEncToValue(cs);
      }
      if (InternetAddressList* from = g_mime_message_get_from(msg.get())) {
        for (int k = 0; k < internet_address_list_length(from); ++k) {
          InternetAddress* a = internet_address_list_get_address(from, k);
          if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
          if (const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))) {
            out.from = addr;
            blank_breaks(out.from);
          }
          break;
        }
      }
    }
  }
  if (fields.subject)
    decode_subject(*fields.subject, content_charset, default_charset, out.subject, out.subject_charset,
                   limits.subject_bytes);
  if (out.subject.empty()) out.subject_charset = MLC_UTF8;
}

}  // namespace deliver
