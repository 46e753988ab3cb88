#include "modules/figures.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace portal {
namespace {

// |value| in hundredths rounded as printf rounds (to nearest, a tie to
// even), when that can be worked out exactly in double precision: for a
// value that a float holds (every caller's value is one), 100 times it
// needs at most 31 significant bits, so the product is exact and so is
// its part after the point.
std::optional<uint64_t> hundredths(double value) {
  const double a = std::fabs(value);
  if (!(a < 1e15) || static_cast<double>(static_cast<float>(a)) != a) return std::nullopt;
  const double x = a * 100.0;
  const double whole = std::floor(x);
  const double rest = x - whole;
  auto n = static_cast<uint64_t>(whole);
  if (rest > 0.5 || (rest == 0.5 && (n & 1) != 0)) ++n;
  return n;
}

}  // namespace

std::string_view fixed_5_2(double value, std::span<char, kFixedRoom> out) {
  char* p = out.data();
  char* const end = p + out.size();
  size_t n = 0;
  if (const auto h = hundredths(value)) {
    // printf writes the sign of every negative value, -0.00 included.
    if (std::signbit(value)) *p++ = '-';
    p = std::to_chars(p, end, *h / 100).ptr;
    const auto cents = static_cast<unsigned>(*h % 100);
    *p++ = '.';
    *p++ = static_cast<char>('0' + cents / 10);
    *p++ = static_cast<char>('0' + cents % 10);
    n = static_cast<size_t>(p - out.data());
  } else if (std::isfinite(value)) {
    // to_chars with a precision rounds exactly as printf does, without the
    // cost of a format string; the room holds any double.
    n = static_cast<size_t>(std::to_chars(p, end, value, std::chars_format::fixed, 2).ptr - p);
  } else {
    // Infinities and not-a-number take printf (which pads them itself).
    const int r = std::snprintf(p, out.size(), "%5.2f", value);
    n = r > 0 ? static_cast<size_t>(r) : 0;
  }
  if (n < 5) {
    std::memmove(out.data() + (5 - n), out.data(), n);
    std::memset(out.data(), ' ', 5 - n);
    n = 5;
  }
  return std::string_view(out.data(), n);
}

std::string fixed_5_2(double value) {
  char buf[kFixedRoom];
  return std::string(fixed_5_2(value, buf));
}

}  // namespace portal
