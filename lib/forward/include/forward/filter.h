// The filter rule file of a mail account: ".filter" in its home directory,
// one rule a line. Other parts of the platform write it and act on it; the
// portal reads it to show where rules send mail, and the operator tool can
// append a rule. docs/forwarding.md describes the line format.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mstr.h"
#include "platform/status.h"

// One condition of a rule.
struct FilterCond {
  char flag = 0;          // "O" or "A"
  char flags[2] = {};     // the two flag bytes (0 where the item had none)
  std::string text;       // at most 191 bytes
};

// One action of a rule. The first field of a forwarding action ("R", "S")
// holds its addresses, separated by ",".
struct FilterAction {
  char type = 0;
  std::array<std::string, 5> fields;  // at most 127, 127, 127, 63 and 63 bytes

  std::string_view first() const { return fields[0]; }
};

// One loaded rule. A default rule (kind 0) marks the end of the loaded ones.
struct FilterRule {
  char kind = 0;        // "Y" on, "N" off, or a further kind ("M", "S", "F", "T", "C")
  std::string name;     // at most 255 bytes
  std::string window;   // its time-window line, at most 63 bytes; "@t:A" without one
  long number = 0;      // kept for the writers of the file
  std::vector<FilterCond> conditions;  // in file order
  std::vector<FilterAction> actions;   // in file order
};

// Loads the rules of the file at `path` into `rules`: one slot per line of
// the file, plus `extra`, plus one; the loaded rules fill them from the
// start, so the slot after the last rule has kind 0. Only lines whose kind
// byte is in `kinds` are loaded (every kind when `kinds` is missing). With
// keep_all 1 every such line is loaded; otherwise rules of kind "N", and
// rules with a time window in which the moment does not lie, are left out.
// Older-form conditions are converted from `charset` (an MLC_* value, the
// user's) into UTF-8. Returns the number of rules loaded (0 and extra + 1
// empty slots for a missing file), or -1 when the file cannot be read or
// memory runs out (logged to error.log); `rules` is then empty.
int FILTER_Load(std::string_view path, std::vector<FilterRule>& rules, int extra, int keep_all, OptStr kinds,
                int charset);
int FILTER_LoadAt(std::string_view path, std::vector<FilterRule>& rules, int extra, int keep_all, OptStr kinds,
                  int charset, std::time_t now);
// Releases the rules (and their slots).
void FILTER_Free(std::vector<FilterRule>& rules);

namespace forward {

inline constexpr std::string_view kFilterName = "/.filter";
inline constexpr std::size_t kMaxRuleName = 255;
inline constexpr std::size_t kMaxCondText = 191;
inline constexpr std::size_t kMaxOldCondText = 127;
inline constexpr std::size_t kMaxWindowLine = 63;
inline constexpr std::array<std::size_t, 5> kMaxActionField = {127, 127, 127, 63, 63};

// Parses one line of the file (without its line end) in the current form
// ("+" as its second byte) or the older one. False when the line is not a
// rule: shorter than 5 bytes, kind byte 0, too few fields, or a time window
// of a shape the format does not have. Does not look at the kinds a caller
// accepts or at the present moment.
bool parse_filter_line(std::string_view line, int charset, FilterRule& rule);

// The time-window line of a rule from its time switch field ("Y" and the
// start part, or anything else for no window) and its end part. False when
// the window's shape is not one of the format's (the rule is skipped).
bool filter_window_line(std::string_view time_switch, std::string_view end, std::string& line);

// Appends a rule line to the file in the home directory `home`: the whole
// file is written beside it and renamed into place, while the lock file
// ".filter.lock" of the home is held, so appends take turns and readers see
// the old or the new file. The line must be a rule that parse_filter_line
// reads, without line end or NUL bytes.
platform::Status append_filter_line(std::string_view home, std::string_view line);

}  // namespace forward
