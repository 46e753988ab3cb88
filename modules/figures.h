// Figures as the panels show them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace portal {

// Room for any "%5.2f" text of a double (309 digits before the point).
inline constexpr size_t kFixedRoom = 320;

// `value` as C's "%5.2f" writes it: two decimals, at least five characters
// (blanks in front), rounded the same way. Written into `out`; the text
// returned lies there.
std::string_view fixed_5_2(double value, std::span<char, kFixedRoom> out);
std::string fixed_5_2(double value);

}  // namespace portal
