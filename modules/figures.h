// Figures as the panels show them.
#pragma once

#include <string>

namespace portal {

// `value` as C's "%5.2f" writes it: two decimals, at least five characters
// (blanks in front), rounded the same way.
std::string fixed_5_2(double value);

}  // namespace portal
