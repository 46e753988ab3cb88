/*
 * Null-tolerant C-style string helpers over OptStr: bounded copying into a char buffer that is
 * zero-terminated whenever it is non-empty, three-way comparisons reduced to -1, 0 or 1 where an
 * absent string sorts before a present one, and a saturating decimal parser.
 */
#include "platform/mstr.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

size_t MSTR_Copy(std::span<char> dest, OptStr src) {
  return MSTR_NCopy(dest, src, src ? src->size() : 0);
}

// Truncates to n bytes, then at any embedded zero, then to the buffer size minus one, e.g. a
// 4-byte buffer and "hello" copy "hel" and return 3.
size_t MSTR_NCopy(std::span<char> dest, OptStr src, size_t n) {
  if (dest.empty()) return 0;
  size_t len = 0;
  if (src) {
    std::string_view s = src->substr(0, std::min(n, src->size()));
    // Stop at an embedded zero byte, as a C text would.
    s = s.substr(0, std::min(s.size(), s.find('\0')));
    len = std::min(s.size(), dest.size() - 1);
    std::memcpy(dest.data(), s.data(), len);
  }
  dest[len] = '\0';
  return len;
}

int MSTR_Cmp(OptStr a, OptStr b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  const int c = a->compare(*b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int MSTR_CaseCmp(OptStr a, OptStr b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  // When one string is a case-folded prefix of the other, the shorter sorts first.
  const size_t n = std::min(a->size(), b->size());
  for (size_t i = 0; i < n; ++i) {
    const int ca = std::tolower(static_cast<unsigned char>((*a)[i]));
    const int cb = std::tolower(static_cast<unsigned char>((*b)[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a->size() == b->size()) return 0;
  return a->size() < b->size() ? -1 : 1;
}

int MSTR_NCmp(OptStr a, OptStr b, size_t n) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  return MSTR_Cmp(a->substr(0, n), b->substr(0, n));
}

long MSTR_ToLong(OptStr text) {
  // Skips leading whitespace, reads an optional sign, then digits until the first non-digit; no
  // digits gives 0.
  if (!text) return 0;
  std::string_view s = *text;
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                          s[i] == '\f' || s[i] == '\v'))
    ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int digit = s[i] - '0';
    if (!negative) {
      // Checks before multiplying, so overflow saturates to LONG_MAX instead of wrapping.
      if (value > (LONG_MAX - digit) / 10) return LONG_MAX;
      value = value * 10 + digit;
    } else {
      if (value < (LONG_MIN + digit) / 10) return LONG_MIN;
      // Accumulating negatively lets LONG_MIN itself parse exactly.
      value = value * 10 - digit;
    }
  }
  return value;
}
