/*
 * Decodes MIME header text. encoded_word_at recognizes one "=?charset?enc?text?=" word at a
 * position and decodes its Q or B text into raw bytes, keeping the charset name; unfold_header
 * drops the line breaks of a folded header beforehand. iconv_append turns such bytes into another
 * charset through an open iconv descriptor, putting the UTF-8 bytes of U+FFFD where input cannot
 * be converted. base64_encode is the reverse of B decoding, and valid_utf8 checks a whole string.
 */
#include "platform/mail_text.h"

#include "charset_detail.h"

#include <array>
#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The Q encoding: "_" is a blank, "=XX" a byte.
std::string decode_q(std::string_view text) {
  std::string out;
  out.reserve(text.size());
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

// The B encoding: false on a byte that is not base64, data after the
// padding or more than two "=".
bool decode_b(std::string_view text, std::string& out) {
  out.clear();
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
    // Any letter after the first "=" fails the word; further "=" are only counted.
    if (v < 0 || pad) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    have += 6;
    // A whole byte comes out as soon as eight bits are held. For example, "YQ==" gives 24 and 16,
    // which is 12 bits, so one byte 0x61 ("a") comes out and the 4 leftover bits are dropped.
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>((bits >> have) & 0xff);
    }
  }
  return pad <= 2;
}

// A byte of a charset name in an encoded word: printable ASCII other than
// the blank and the specials ("." is taken: charset names hold it).
bool charset_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > ' ' && u < 0x7f && std::string_view("()<>@,;:\"/[]?=").find(c) == std::string_view::npos;
}

}  // namespace

std::string base64_encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    // For "ab", v is 0x616200, giving "YWI" plus one "=" since the third byte is missing.
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string unfold_header(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  // Only CR and LF are removed; the blank or tab that starts a continuation line stays.
  for (const char c : raw)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

bool encoded_word_at(std::string_view s, size_t pos, EncodedWord& word) {
  const std::string_view w = s.substr(pos, kMaxEncodedWord);
  if (w.substr(0, 2) != "=?") return false;
  size_t q1 = 2;
  while (q1 < w.size() && charset_byte(w[q1])) ++q1;
  if (q1 == 2 || q1 + 3 > w.size() || w[q1] != '?' || w[q1 + 2] != '?') return false;
  const char enc = w[q1 + 1];
  const size_t text_start = q1 + 3;
  size_t close = text_start;
  while (close < w.size() && w[close] != '?' && w[close] != ' ' && w[close] != '\t') ++close;
  if (close + 2 > w.size() || w[close] != '?' || w[close + 1] != '=') return false;
  std::string_view name = w.substr(2, q1 - 2);
  name = name.substr(0, name.find('*'));  // the language of RFC 2231
  if (name.empty()) return false;
  const std::string_view text = w.substr(text_start, close - text_start);
  if (enc == 'B' || enc == 'b') {
    if (!decode_b(text, word.bytes)) return false;
  } else if (enc == 'Q' || enc == 'q') {
    word.bytes = decode_q(text);
  } else {
    return false;
  }
  word.begin = pos;
  word.end = pos + close + 2;
  word.charset = name;
  return true;
}

void iconv_append(iconv_t cd, std::string_view bytes, std::string& out) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  std::array<char, 4096> chunk;
  for (bool flushed = false; !flushed;) {
    char* o = chunk.data();
    size_t o_left = chunk.size();
    size_t r = 0;
    if (in_left > 0) {
      r = ::iconv(cd, &in, &in_left, &o, &o_left);
    } else {
      r = ::iconv(cd, nullptr, nullptr, &o, &o_left);  // back to the initial state
      flushed = r != static_cast<size_t>(-1);
    }
    const int err = errno;
    out.append(chunk.data(), static_cast<size_t>(o - chunk.data()));
    // E2BIG only means the chunk is full; it was appended, and the loop goes on with an empty one.
    if (r != static_cast<size_t>(-1) || err == E2BIG) continue;
    if (err == EILSEQ && in_left > 0) {
      out += kReplacement;
      ++in;
      --in_left;
    } else if (err == EINVAL && in_left > 0) {
      out += kReplacement;
      in_left = 0;
    } else {
      break;
    }
  }
}

bool valid_utf8(std::string_view s) { return charset_detail::valid_utf8_prefix(s) == s.size(); }

}  // namespace platform
