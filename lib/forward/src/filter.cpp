// Loader of the filter rule file, and the append of a rule line.
#include "forward/filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "forward/time_window.h"
#include "platform/charset.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/root.h"

namespace {

constexpr const char* kErrorLog = "/webmail/log/error.log";
constexpr std::size_t kMinLine = 5;

// Memory ran out while a rule's conditions or actions were being added.
struct ChainNoMemory : std::bad_alloc {};

// A new item at the end of a rule's conditions or actions. A chain starts
// with room for two items, as most rules have one or two of each.
template <typename T>
T& chain_new(std::vector<T>& chain) {
  try {
    if (chain.capacity() == 0) chain.reserve(2);
    return chain.emplace_back();
  } catch (const std::bad_alloc&) {
    throw ChainNoMemory();
  }
}

std::string cut(std::string_view text, std::size_t limit) { return std::string(text.substr(0, limit)); }

// Empties a rule for the next line, keeping the room its texts and chains
// already have.
void clear_rule(FilterRule& rule) {
  rule.kind = 0;
  rule.name.clear();
  rule.window.clear();
  rule.number = 0;
  rule.conditions.clear();
  rule.actions.clear();
}

// The text up to the next tab, and `rest` moved past that tab. `had_tab`
// tells whether a tab ended the field.
std::string_view next_field(std::string_view& rest, bool& had_tab) {
  const std::size_t tab = rest.find('\t');
  had_tab = tab != std::string_view::npos;
  const std::string_view field = rest.substr(0, tab);
  rest = had_tab ? rest.substr(tab + 1) : std::string_view();
  return field;
}

// s.substr(pos, n), empty when s is shorter than pos.
std::string_view part(std::string_view s, std::size_t pos, std::size_t n = std::string_view::npos) {
  return pos < s.size() ? s.substr(pos, n) : std::string_view();
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<head><a>\t<b>", cut to the width of a window line.
void window_text(std::string& line, std::string_view head, std::string_view a, std::string_view b) {
  line.assign(head).append(a).append(1, '\t').append(b);
}

// Appends to a field what fits of its width.
void append_field(std::string& out, std::string_view text, std::size_t limit) {
  if (out.size() < limit) out.append(text.substr(0, limit - out.size()));
}

// An action item ("X", the type byte, fields separated by "^"; "\^" is a
// "^" inside a field). Items without a type byte carry nothing.
void add_action(std::string_view item, FilterRule& rule) {
  if (item.size() < 2) return;
  FilterAction& action = chain_new(rule.actions);
  action.type = item[1];
  std::string_view rest = item.substr(2);
  std::size_t field = 0;
  while (field < action.fields.size()) {
    std::string& out = action.fields[field];
    const std::size_t limit = forward::kMaxActionField[field];
    const std::size_t caret = rest.find('^');
    if (caret == std::string_view::npos) {
      append_field(out, rest, limit);
      break;
    }
    if (caret > 0 && rest[caret - 1] == '\\') {
      append_field(out, rest.substr(0, caret - 1), limit);
      append_field(out, "^", limit);
    } else {
      append_field(out, rest.substr(0, caret), limit);
      ++field;
    }
    rest.remove_prefix(caret + 1);
  }
}

// A condition item ("O" or "A", two flag bytes, the text).
void add_condition(std::string_view item, FilterRule& rule) {
  FilterCond& cond = chain_new(rule.conditions);
  cond.flag = item[0];
  if (item.size() > 1) cond.flags[0] = item[1];
  if (item.size() > 2) cond.flags[1] = item[2];
  if (item.size() > 3) cond.text.assign(item.substr(3, forward::kMaxCondText));
}

// "Y+__2", name, number, time switch and start, end, then items.
bool parse_current(std::string_view line, FilterRule& rule) {
  std::string_view rest = line;
  bool tab = false;
  std::string_view fields[5];
  for (int i = 0; i < 5; ++i) {
    fields[i] = next_field(rest, tab);
    if (!tab && i < 4) return false;  // fewer than five fields
  }
  if (!forward::filter_window_line(fields[3], fields[4], rule.window)) return false;
  rule.kind = line[0];
  rule.name.assign(fields[1].substr(0, forward::kMaxRuleName));
  rule.number = MSTR_ToLong(fields[2]);
  while (tab) {
    const std::string_view item = next_field(rest, tab);
    if (item.empty()) continue;
    if (item[0] == 'O' || item[0] == 'A') add_condition(item, rule);
    else if (item[0] == 'X') add_action(item, rule);
  }
  return true;
}

// Condition text of an older-form rule, converted from the user's charset
// into UTF-8 where the charset is one the older writers used.
std::string old_condition_text(std::string_view text, int charset) {
  switch (charset) {
    case MLC_BIG5:
    case MLC_GB2312:
    case MLC_SHIFT_JIS:
    case MLC_EUC_KR:
    case MLC_ISO_8859_1:
    case MLC_ISO_8859_2:
    case MLC_ISO_8859_3:
    case MLC_ISO_8859_4: {
      char buf[forward::kMaxCondText + 1];
      const int n = MLC_Text2UEnc(text, buf, charset, MLC_UTF8);
      return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    default:
      return cut(text, forward::kMaxCondText);
  }
}

// Kind, two condition flags, action type, condition text; then the action's
// first field, the name, the time switch and start, the end, an extra field.
bool parse_older(std::string_view line, int charset, FilterRule& rule) {
  std::string_view rest = line;
  bool tab = false;
  const std::string_view head = next_field(rest, tab);
  if (!tab || head.size() < 4) return false;  // the flag and type bytes hold no tab
  const std::string_view first = next_field(rest, tab);
  if (!tab) return false;  // fewer than two tabs
  const std::string_view name = next_field(rest, tab);
  std::string_view extra;
  if (!tab) {
    rule.window = "@t:A";  // the name is the rest of the line: no time window
  } else {
    const std::string_view time_switch = next_field(rest, tab);
    if (!tab) return false;
    const std::string_view end = next_field(rest, tab);
    if (!forward::filter_window_line(time_switch, end, rule.window)) return false;
    if (tab) extra = next_field(rest, tab);
  }
  rule.kind = head[0];
  rule.name.assign(name.substr(0, forward::kMaxRuleName));

  FilterCond& cond = chain_new(rule.conditions);
  cond.flag = 'O';
  cond.flags[0] = head[1];
  cond.flags[1] = head[2];
  cond.text = old_condition_text(head.substr(4, forward::kMaxOldCondText), charset);

  FilterAction& action = chain_new(rule.actions);
  action.type = head[3];
  action.fields[0].assign(first.substr(0, forward::kMaxActionField[0]));
  if (!extra.empty() && extra[0] == 'Y') {
    FilterAction& notice = chain_new(rule.actions);
    notice.type = 'N';
    notice.fields[0].assign(extra.substr(1, forward::kMaxActionField[0]));
  }
  return true;
}

bool accepted(char kind, OptStr kinds) { return !kinds || kinds->find(kind) != std::string_view::npos; }

}  // namespace

namespace forward {

bool filter_window_line(std::string_view time_switch, std::string_view end, std::string& line) {
  if (time_switch.empty() || time_switch[0] != 'Y') {
    line = "@t:A";
    return true;
  }
  const std::string_view start = time_switch.substr(1);
  const char kind = start.empty() ? '\0' : start[0];
  if (kind == 'A') {
    window_text(line, "@T:A", start.substr(1), end);
  } else if (kind == 'D') {
    window_text(line, "@T:D", start.substr(1, 4), end.substr(0, 4));
  } else if (kind == 'W') {
    const std::string_view w = start.substr(1);
    if (!all_digits(w)) return false;
    if (w.size() == 1) {
      window_text(line, "@T:W\tW", w, end.substr(0, 1));
    } else if (w.size() == 4) {
      window_text(line, "@T:W\tD", w, end.substr(0, 4));
    } else if (w.size() == 5) {
      window_text(line, "@T:W\tW", w.substr(0, 1), end.substr(0, 1));
      line.append("\tD").append(w.substr(1, 4)).append(1, '\t').append(part(end, 1, 4));
    } else {
      return false;
    }
  } else {
    window_text(line, "@T:A", start, end);
  }
  if (line.size() > kMaxWindowLine) line.resize(kMaxWindowLine);
  return true;
}

bool parse_filter_line(std::string_view line, int charset, FilterRule& rule) {
  clear_rule(rule);
  line = line.substr(0, line.find('\0'));  // read as C text
  if (line.size() < kMinLine) return false;
  const bool ok = line[1] == '+' ? parse_current(line, rule) : parse_older(line, charset, rule);
  if (!ok) clear_rule(rule);
  return ok;
}

platform::Status append_filter_line(std::string_view home, std::string_view line) {
  if (home.empty()) return platform::Status::Error(2, "no home directory");
  if (line.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
    return platform::Status::Error(9, "a rule line holds no line end or NUL byte");
  FilterRule rule;
  if (!parse_filter_line(line, MLC_UTF8, rule)) return platform::Status::Error(9, "not a rule line");

  const std::string dir(home);
  const std::string lock_path = dir + "/.filter.lock";
  const platform::LockedFile lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid() || MFILE_Lock(lock.fd(), MFILE_LOCK_EXCLUSIVE) != 0)
    return platform::Status::Error(2, "cannot lock " + lock_path + ": " + std::strerror(errno));

  const std::string path = dir + std::string(kFilterName);
  std::string text;
  if (MFILE_Read(path, text, 1) < 0) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT)
      return platform::Status::Error(2, "cannot read " + path);
    text.clear();
  }
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  text.append(line);
  text.push_back('\n');
  if (platform::write_file_atomic(path, text, 0600) != 0)
    return platform::Status::Error(2, "cannot write " + path + ": " + std::strerror(errno));
  return platform::Status::Ok();
}

}  // namespace forward

int FILTER_Load(std::string_view path, std::vector<FilterRule>& rules, int extra, int keep_all, OptStr kinds,
                int charset) {
  return FILTER_LoadAt(path, rules, extra, keep_all, kinds, charset, std::time(nullptr));
}

int FILTER_LoadAt(std::string_view path, std::vector<FilterRule>& rules, int extra, int keep_all, OptStr kinds,
                  int charset, std::time_t now) {
  rules.clear();
  std::string text;
  if (MFILE_Read(path, text, 1) < 0) {
    struct stat st {};
    const std::string full = platform::resolve_path(path);
    if (::stat(full.c_str(), &st) == 0 || errno != ENOENT) {
      LOG_FileLine(kErrorLog, "filter: cannot read %s", full.c_str());
      return -1;
    }
    text.clear();  // no file: no rules
  }
  int loaded = 0;
  try {
    std::size_t lines = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) ++lines;
    if (!text.empty() && text.back() != '\n') ++lines;
    rules.resize(lines + static_cast<std::size_t>(std::max(extra, 0)) + 1);

    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || !accepted(line[0], kinds)) continue;

      FilterRule& slot = rules[static_cast<std::size_t>(loaded)];
      if (!forward::parse_filter_line(line, charset, slot)) continue;
      const bool in_force =
          keep_all == 1 || (slot.kind != 'N' && DATE_InWindowAt(std::string_view(slot.window).substr(3), now) != 0);
      if (!in_force) {
        clear_rule(slot);
        continue;
      }
      ++loaded;
    }
  } catch (const ChainNoMemory&) {
    rules.clear();
    rules.shrink_to_fit();
    LOG_FileLine(kErrorLog, "filter: ParseChain malloc failed.");
    return -1;
  } catch (const std::bad_alloc&) {
    rules.clear();
    rules.shrink_to_fit();
    LOG_FileLine(kErrorLog, "filter: ParseLine1 malloc failed.");
    return -1;
  }
  return loaded;
}

void FILTER_Free(std::vector<FilterRule>& rules) {
  rules.clear();
  rules.shrink_to_fit();
}
