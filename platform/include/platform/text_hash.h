// A fast hash of short texts, shared by the hash tables of the platform and
// the libraries above it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform {

// The hash of a short key (a name, a setting, a folder id) for the hash
// tables of a request: mixed eight bytes at a time, the last (partial)
// eight read as the eight bytes that end the key. Every table that uses it
// compares the keys as well: keys that collide cost steps, never a wrong
// answer.
inline std::uint64_t text_hash(std::string_view s) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  const auto mix = [&h](std::uint64_t w) {
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  };
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 < n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      mix(w);
    }
    std::uint64_t w;
    std::memcpy(&w, p + n - 8, 8);
    mix(w);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    mix(a | static_cast<std::uint64_t>(b) << 32);
  } else if (n > 0) {
    mix(static_cast<unsigned char>(p[0]) | static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
        static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
  }
  return h;
}

}  // namespace platform
