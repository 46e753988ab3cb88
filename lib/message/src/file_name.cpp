// A sender's file name made safe to offer for saving.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal.h"
#include "message/message.h"
#include "platform/charset.h"

namespace message {
namespace {

constexpr size_t kMaxName = 120;
// A short extension is kept when a long name is cut.
constexpr size_t kMaxExtension = 16;

// The code point of the UTF-8 character at `s[i]` (valid UTF-8), and its length.
uint32_t code_point(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  uint32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Characters that change how the text around them shows (direction
// overrides and marks, invisible joiners), separators of lines, and the
// replacement character of bytes that were not UTF-8.
bool hidden(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || cp == 0xFFFD ||
         (cp >= 0xFFF9 && cp <= 0xFFFB);
}

bool reserved(char c) { return std::string_view("/\\\"':*?<>|").find(c) != std::string_view::npos; }

void trim_dots_and_blanks(std::string& s, bool front) {
  if (front) {
    const size_t b = s.find_first_not_of(". ");
    s.erase(0, b == std::string::npos ? s.size() : b);
  }
  const size_t e = s.find_last_not_of(". ");
  s.resize(e == std::string::npos ? 0 : e + 1);
}

// Device names that some systems refuse as file names, whatever follows
// the first dot.
bool device_name(std::string_view s) {
  std::string base(s.substr(0, s.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  static constexpr std::string_view kNames[] = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(std::begin(kNames), std::end(kNames), base) != std::end(kNames)) return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' &&
         base[3] <= '9';
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  // Bytes that are not UTF-8 become U+FFFD first, then go with the other
  // hidden characters.
  const std::string clean = detail::valid_utf8(name) ? std::string(name) : detail::value_to_utf8(name, MLC_UTF8);
  std::string out;
  out.reserve(clean.size());
  for (size_t i = 0; i < clean.size();) {
    size_t len = 1;
    const uint32_t cp = code_point(clean, i, len);
    if (cp < 0x20 || cp == 0x7F || hidden(cp)) {
      // left out
    } else if (cp < 0x80 && reserved(static_cast<char>(cp))) {
      out += '_';
    } else {
      out.append(clean, i, len);
    }
    i += len;
  }
  trim_dots_and_blanks(out, true);
  if (out.size() > kMaxName) {
    const size_t dot = out.rfind('.');
    std::string extension;
    if (dot != std::string::npos && out.size() - dot <= kMaxExtension &&
        detail::valid_utf8(std::string_view(out).substr(dot)))
      extension = out.substr(dot);
    std::string stem = out.substr(0, out.size() - extension.size());
    stem.resize(detail::utf8_cut(stem, kMaxName - extension.size()));
    trim_dots_and_blanks(stem, false);
    stem += extension;
    out = std::move(stem);
  }
  trim_dots_and_blanks(out, true);
  if (!out.empty() && device_name(out)) {
    std::string prefixed = "_";
    prefixed += out;
    out = std::move(prefixed);
    if (out.size() > kMaxName) out.resize(detail::utf8_cut(out, kMaxName));
  }
  return out.empty() ? std::string("attachment") : out;
}

}  // namespace message
