#include "modules/figures.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace portal {

std::string fixed_5_2(double value) {
  std::array<char, 64> buf{};
  // to_chars with a precision rounds exactly as printf does, without the
  // cost of a format string; infinities and not-a-number take printf.
  if (std::isfinite(value)) {
    if (const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 2);
        r.ec == std::errc()) {
      std::string out(buf.data(), r.ptr);
      if (out.size() < 5) out.insert(0, 5 - out.size(), ' ');
      return out;
    }
  }
  const int n = std::snprintf(buf.data(), buf.size(), "%5.2f", value);
  return std::string(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace portal
