// Bounded string helpers that accept a missing text.
//
// A "missing" text is an empty std::optional; an empty text is a present,
// zero-length one. Comparisons order a missing text before any present text.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

using OptStr = std::optional<std::string_view>;

// Copies at most size-1 bytes of src into dest and always terminates it.
// Returns the number of bytes copied. A missing src gives the empty string.
size_t MSTR_Copy(std::span<char> dest, OptStr src);
// Same, copying at most n bytes of src.
size_t MSTR_NCopy(std::span<char> dest, OptStr src, size_t n);

int MSTR_Cmp(OptStr a, OptStr b);
int MSTR_CaseCmp(OptStr a, OptStr b);
// Compares the first n bytes (strncmp semantics).
int MSTR_NCmp(OptStr a, OptStr b, size_t n);

// Plain decimal conversion used everywhere a form or file number is read:
// optional leading blanks and sign, then digits; anything else stops it.
// Missing or non-numeric text gives 0; values are clamped to the long range.
long MSTR_ToLong(OptStr text);
