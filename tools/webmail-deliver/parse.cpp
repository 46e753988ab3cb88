#include "parse.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "platform/charset.h"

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

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
struct GUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
template <class T>
using GObj = std::unique_ptr<T, GUnref>;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Header text with its line folds removed and outer blanks trimmed.
std::string unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (const char c : raw)
    if (c != '\r' && c != '\n') out += c;
  const size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const size_t e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> decode_q(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> decode_b(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int have = 0;
  size_t pad = 0;
  for (const char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') {
      ++pad;
      continue;
    }
    if (v < 0 || pad) return std::nullopt;  // not base64, or data after padding
    bits = (bits << 6) | static_cast<uint32_t>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>((bits >> have) & 0xff);
    }
  }
  if (pad > 2) return std::nullopt;
  return out;
}

struct Piece {
  std::string bytes;
  int charset = -1;  // -1: text as it stands between encoded words
  bool known = true; // the word's charset is in the table
};

// An encoded word "=?charset[*lang]?B|Q?text?=" starting at `pos`; on
// success its end is stored in `end`.
std::optional<Piece> encoded_word(std::string_view s, size_t pos, size_t& end) {
  const size_t cs_start = pos + 2;
  const size_t q1 = s.find('?', cs_start);
  if (q1 == std::string_view::npos || q1 == cs_start || q1 + 3 > s.size() || s[q1 + 2] != '?') return std::nullopt;
  const char enc = s[q1 + 1];
  const size_t text_start = q1 + 3;
  const size_t close = s.find("?=", text_start);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view text = s.substr(text_start, close - text_start);
  if (std::any_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '?'; }))
    return std::nullopt;
  std::string_view name = s.substr(cs_start, q1 - cs_start);
  name = name.substr(0, name.find('*'));
  std::optional<std::string> bytes;
  if (enc == 'B' || enc == 'b') bytes = decode_b(text);
  else if (enc == 'Q' || enc == 'q') bytes = decode_q(text);
  if (!bytes) return std::nullopt;
  Piece p;
  p.bytes = std::move(*bytes);
  p.charset = MLC_CharsetWEncToValue(name);
  p.known = p.charset != MLC_UNKNOWN;
  end = close + 2;
  return p;
}

bool has_jis_escape(std::string_view s) {
  return s.find("\x1b$B") != std::string_view::npos || s.find("\x1b$@") != std::string_view::npos ||
         s.find("\x1b(J") != std::string_view::npos;
}

bool valid_utf8(std::string_view s) {
  std::string buf(s.size() * 3 + 4, '\0');
  const int n = MLC_Text2UEnc(s, buf, MLC_UTF8, MLC_UTF8);
  return n == static_cast<int>(s.size()) && std::string_view(buf.data(), s.size()) == s;
}

std::string to_utf8(std::string_view bytes, int charset) {
  std::string buf(bytes.size() * 4 + 16, '\0');
  const int n = MLC_Text2UEnc(bytes, buf, charset, MLC_UTF8);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// Control characters that end a header line or a C string become blanks.
void blank_breaks(std::string& s) {
  for (char& c : s)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
}

}  // namespace

void decode_subject(std::string_view raw, int content_charset, int default_charset, std::string& text,
                    int& charset) {
  // Values outside the charset table count as none.
  if (MLC_CharsetValueToName(content_charset).empty()) content_charset = MLC_UNKNOWN;
  if (MLC_CharsetValueToName(default_charset).empty()) default_charset = MLC_UNKNOWN;
  const std::string s = unfold(raw);
  std::vector<Piece> pieces;
  size_t i = 0;
  size_t literal_start = 0;
  while (i < s.size()) {
    const size_t p = s.find("=?", i);
    if (p == std::string::npos) break;
    size_t end = 0;
    auto word = encoded_word(s, p, end);
    if (!word) {
      i = p + 2;
      continue;
    }
    std::string literal = s.substr(literal_start, p - literal_start);
    // Blanks between two encoded words are not part of the text.
    const bool between_words = !pieces.empty() && pieces.back().charset >= 0;
    if (!literal.empty() &&
        !(between_words && std::all_of(literal.begin(), literal.end(), is_ws)))
      pieces.push_back({std::move(literal), -1, true});
    pieces.push_back(std::move(*word));
    i = literal_start = end;
  }
  if (literal_start < s.size()) pieces.push_back({s.substr(literal_start), -1, true});

  const bool any_word = std::any_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.charset >= 0; });
  if (!any_word) {
    // Raw text: UTF-8 when it reads as UTF-8, else the message's charset,
    // else the host's default for unlabelled text.
    text = s;
    if (is_ascii(s)) {
      charset = has_jis_escape(s) ? MLC_ISO_2022_JP : MLC_US_ASCII;
    } else if (valid_utf8(s)) {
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

  bool all_known = true;
  bool literal_ascii = true;
  int word_charset = -1;
  bool one_charset = true;
  for (const auto& p : pieces) {
    if (p.charset < 0) {
      literal_ascii = literal_ascii && is_ascii(p.bytes);
      continue;
    }
    all_known = all_known && p.known;
    if (word_charset < 0) word_charset = p.charset;
    else if (word_charset != p.charset) one_charset = false;
  }
  text.clear();
  if (all_known && literal_ascii && one_charset) {
    for (const auto& p : pieces) text += p.bytes;
    charset = word_charset;
  } else if (all_known) {
    for (const auto& p : pieces) text += p.charset < 0 ? to_utf8(p.bytes, MLC_UTF8) : to_utf8(p.bytes, p.charset);
    charset = MLC_UTF8;
  } else {
    // A charset outside the table: GMime converts the whole text to UTF-8.
    gmime_once();
    std::unique_ptr<char, GFree> utf8(g_mime_utils_header_decode_text(nullptr, s.c_str()));
    text = to_utf8(utf8 ? std::string_view(utf8.get()) : std::string_view(s), MLC_UTF8);
    charset = MLC_UTF8;
  }
  blank_breaks(text);
}

void parse_message(std::string_view message, int default_charset, ParsedMessage& out) {
  out = ParsedMessage{};
  gmime_once();
  GObj<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message.data(), message.size()));
  GObj<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GObj<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!msg) return;

  int content_charset = MLC_UNKNOWN;
  if (GMimeObject* part = g_mime_message_get_mime_part(msg.get())) {
    if (const char* cs = g_mime_object_get_content_type_parameter(part, "charset"))
      content_charset = MLC_CharsetWEncToValue(cs);
  }
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(msg.get()));
  if (GMimeHeader* h = headers ? g_mime_header_list_get_header(headers, "Subject") : nullptr) {
    if (const char* raw = g_mime_header_get_raw_value(h))
      decode_subject(raw, content_charset, default_charset, out.subject, out.subject_charset);
  }
  if (out.subject.empty()) out.subject_charset = MLC_UTF8;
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

}  // namespace deliver
