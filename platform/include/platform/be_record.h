// Fixed-size binary records with big-endian integers and zero-terminated
// text fields of fixed width.
//
// A record layout names its fields as types that carry their offset and
// width; the record type checks at compile time that every field fits, and
// `layout_ok` checks a whole layout for overlaps:
//
//   struct Layout {
//     static constexpr size_t kSize = 16;
//     using Count = be::U32<0>;
//     using Name = be::Text<4, 12>;
//   };
//   static_assert(be::layout_ok<Layout::kSize, Layout::Count, Layout::Name>());
//   be::Bytes<Layout::kSize> rec{};
//   be::put<Layout::Count>(rec, 7);
//   be::put_text<Layout::Name>(rec, "inbox");
//   be::get<Layout::Count>(rec);  // 7
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace platform::be {

template <size_t N>
using Bytes = std::array<unsigned char, N>;

template <size_t Offset, size_t Width, class Value>
struct Field {
  static constexpr size_t offset = Offset;
  static constexpr size_t width = Width;
  using value_type = Value;
};

template <size_t Offset> struct U8 : Field<Offset, 1, uint8_t> {};
template <size_t Offset> struct U16 : Field<Offset, 2, uint16_t> {};
template <size_t Offset> struct U32 : Field<Offset, 4, uint32_t> {};
template <size_t Offset> struct U64 : Field<Offset, 8, uint64_t> {};
// Text of at most Width-1 bytes, zero-terminated, zero-padded.
template <size_t Offset, size_t Width> struct Text : Field<Offset, Width, std::string_view> {
  static_assert(Width >= 2, "a text field holds at least one byte and its terminator");
};
// Bytes kept as they are (magic numbers).
template <size_t Offset, size_t Width> struct Raw : Field<Offset, Width, void> {};

template <class F, size_t N>
constexpr bool fits() { return F::offset + F::width <= N; }

// True when every field lies inside the record and no two overlap.
template <size_t N, class... Fs>
constexpr bool layout_ok() {
  constexpr size_t offsets[] = {Fs::offset...};
  constexpr size_t widths[] = {Fs::width...};
  constexpr size_t count = sizeof...(Fs);
  for (size_t i = 0; i < count; ++i) {
    if (offsets[i] + widths[i] > N) return false;
    for (size_t j = i + 1; j < count; ++j)
      if (offsets[i] < offsets[j] + widths[j] && offsets[j] < offsets[i] + widths[i]) return false;
  }
  return true;
}

namespace detail {

// The integer field F at `p`: one load and a byte swap.
template <class F>
typename F::value_type load(const unsigned char* p) {
  if constexpr (F::width == 1) {
    return static_cast<typename F::value_type>(p[0]);
  } else {
    typename F::value_type v;
    static_assert(sizeof v == F::width);
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) {
      if constexpr (sizeof v == 2) v = __builtin_bswap16(v);
      else if constexpr (sizeof v == 4) v = __builtin_bswap32(v);
      else v = __builtin_bswap64(v);
    }
    return v;
  }
}

}  // namespace detail

template <class F, size_t N>
constexpr typename F::value_type get(const Bytes<N>& rec) {
  static_assert(fits<F, N>(), "field outside the record");
  if (!std::is_constant_evaluated()) return detail::load<F>(rec.data() + F::offset);
  uint64_t v = 0;
  for (size_t i = 0; i < F::width; ++i) v = (v << 8) | rec[F::offset + i];
  return static_cast<typename F::value_type>(v);
}

template <class F, size_t N>
constexpr void put(Bytes<N>& rec, typename F::value_type value) {
  static_assert(fits<F, N>(), "field outside the record");
  uint64_t v = value;
  for (size_t i = F::width; i-- > 0;) {
    rec[F::offset + i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

// The text up to its terminator (or the whole field when none is there).
template <class F, size_t N>
std::string_view text(const Bytes<N>& rec) {
  static_assert(fits<F, N>(), "field outside the record");
  const char* p = reinterpret_cast<const char*>(rec.data() + F::offset);
  return std::string_view(p, ::strnlen(p, F::width));
}

// Stores at most Width-1 bytes of the value (cut bytes are the caller's
// concern: texts in multi-byte charsets are cut on a character boundary
// before they get here) and zero-fills the rest. Returns the bytes stored.
template <class F, size_t N>
size_t put_text(Bytes<N>& rec, std::string_view value) {
  static_assert(fits<F, N>(), "field outside the record");
  const size_t n = value.size() < F::width - 1 ? value.size() : F::width - 1;
  std::memset(rec.data() + F::offset, 0, F::width);
  if (n) std::memcpy(rec.data() + F::offset, value.data(), n);
  return n;
}

template <class F, size_t N>
std::span<const unsigned char, F::width> raw(const Bytes<N>& rec) {
  static_assert(fits<F, N>(), "field outside the record");
  return std::span<const unsigned char, F::width>(rec.data() + F::offset, F::width);
}

template <class F, size_t N>
void put_raw(Bytes<N>& rec, std::span<const unsigned char, F::width> value) {
  static_assert(fits<F, N>(), "field outside the record");
  std::memcpy(rec.data() + F::offset, value.data(), F::width);
}

// Copies a record out of a byte buffer at `offset`; false when the buffer is
// too short.
template <size_t N>
bool load(std::string_view buffer, size_t offset, Bytes<N>& rec) {
  if (offset > buffer.size() || buffer.size() - offset < N) return false;
  std::memcpy(rec.data(), buffer.data() + offset, N);
  return true;
}

// A record read in place inside a larger buffer (a whole file read at once),
// for readers that look at a few fields of many records without copying
// them: `get` and `text` work on it as on Bytes.
template <size_t N>
using View = std::span<const unsigned char, N>;

// The record of N bytes at `offset` of the buffer; none when the buffer is
// too short.
template <size_t N>
std::optional<View<N>> view(std::string_view buffer, size_t offset) {
  if (offset > buffer.size() || buffer.size() - offset < N) return std::nullopt;
  return View<N>(reinterpret_cast<const unsigned char*>(buffer.data()) + offset, N);
}

template <class F, size_t N>
typename F::value_type get(View<N> rec) {
  static_assert(fits<F, N>(), "field outside the record");
  return detail::load<F>(rec.data() + F::offset);
}

template <class F, size_t N>
std::string_view text(View<N> rec) {
  static_assert(fits<F, N>(), "field outside the record");
  const char* p = reinterpret_cast<const char*>(rec.data() + F::offset);
  return std::string_view(p, ::strnlen(p, F::width));
}

}  // namespace platform::be
