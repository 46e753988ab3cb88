// Forwarding panel: the forward list of the forwarding page (on or off, its
// time window, its addresses) and the addresses that the user's filter
// rules forward or redirect to. deskview and deskfeed draw it alike.
#include "modules/forward_panel.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "forward/filter.h"
#include "forward/forward_list.h"
#include "forward/time_window.h"
#include "modules/render.h"
#include "platform/charset.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/oml.h"
#include "platform/time_text.h"

namespace {

using portal::set_var;

constexpr std::size_t kMaxPiece = 127;

// strncasecmp(name, want, n) == 0, for want of at least n characters.
bool loop_is(std::string_view name, std::string_view want, size_t n) {
  if (name.size() < n) return false;
  return MSTR_CaseCmp(name.substr(0, n), want.substr(0, n)) == 0;
}

// The forward list as the panel shows it.
struct ForwardList {
  bool on = false;                    // ".forward" exists
  std::vector<ForwardEntry> entries;  // the addresses, also while off
  std::string window;                 // its time-window line in force, or empty
};

// The list in force of the signed-in user, read as MDSAP_FwdGet reads it
// (the account is known to exist: the login check found it).
ForwardList read_forward_list(const platform::Request& rq) {
  ForwardList list;
  std::string text;
  std::string path;
  const bool read = forward::read_list_in_force(rq.home(), text, path);
  if (path.empty()) return list;
  list.on = path.ends_with(forward::kForwardName);
  if (!read) {
    LOG_FileLine("/webmail/log/error.log", "MDSAP_FwdRead()->open(%s) error", path.c_str());
    return list;
  }
  forward::parse_forward_text(text, list.entries);
  list.window = forward::window_line_of(text);
  return list;
}

// "YYYY-MM-DD HH:MM" of a moment in local time, "HH:MM" of "HHMM".
std::string local_text(long seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return {};
  char buf[32];
  return std::string(platform::format_tm(buf, "%Y-%m-%d %H:%M", tm));
}

std::string clock_text(std::string_view hhmm) {
  if (hhmm.size() != 4) return {};
  return std::string(hhmm.substr(0, 2)) + ":" + std::string(hhmm.substr(2));
}

// A weekday's name in the user's language ("WEEKDAY_0" for Sunday), or its
// number when the messages lack it.
std::string weekday_name(const platform::Request& rq, int day) {
  const std::string digit(1, static_cast<char>('0' + day));
  const OptStr name = lang_env(rq, "WEEKDAY_" + digit);
  return name && !name->empty() ? std::string(*name) : digit;
}

// The window variables: only a window of a list in force is shown.
void set_window(const platform::Request& rq, OML_Template* h, const ForwardList& list) {
  forward::WindowParts parts;
  if (!list.on || !forward::window_parts(list.window, parts)) return;
  if (parts.kind == 'A') {
    OML_IntSet(h, "$swWindowType", 1);
    OML_StrSet(h, "$szWindowFrom", local_text(parts.start));
    OML_StrSet(h, "$szWindowTo", local_text(parts.end));
    return;
  }
  OML_IntSet(h, "$swWindowType", parts.kind == 'D' ? 2 : 3);
  OML_StrSet(h, "$szWindowFrom", clock_text(parts.clock_start));
  OML_StrSet(h, "$szWindowTo", clock_text(parts.clock_end));
  if (parts.wday_start >= 0) {
    OML_StrSet(h, "$szWeekdayFrom", weekday_name(rq, parts.wday_start));
    OML_StrSet(h, "$szWeekdayTo", weekday_name(rq, parts.wday_end));
  }
}

void fill_forward(OML_Template* h, OML_State& state, const ForwardList& list) {
  OML_IntSet(h, "$ifEnable", list.on ? 1 : 2);
  for (const ForwardEntry& e : list.entries) {
    OML_StrSet(h, "$szEmail", e.address_view());
    OML_Execute(h, state);
  }
  OML_IntSet(h, "$ifNoData", list.entries.empty() ? 1 : 2);
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  s = s.substr(0, kMaxPiece);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The user's charset, in which older filter rules hold their conditions.
int user_charset(const platform::Request& rq) {
  const std::string& name = rq.preference().charset.empty() ? rq.settings().default_charset : rq.preference().charset;
  return MLC_CharsetWEncToValue(name);
}

void fill_filter_addresses(const platform::Request& rq, OML_Template* h, OML_State& state) {
  std::vector<FilterRule> rules;
  const int count = rq.home().empty() ? 0
                                      : FILTER_Load(rq.home() + std::string(forward::kFilterName), rules, 1, 1,
                                                    std::string_view("YNM"), user_charset(rq));
  const std::string_view own = rq.session().mail_address;
  // The pass's variables, looked up once for every rule and address.
  OML_Var* const enable = OML_VarRef(h, "$ifEnable");
  OML_Var* const action_switch = OML_VarRef(h, "$swActionType");
  OML_Var* const action_type = OML_VarRef(h, "$nActionType");
  OML_Var* const email = OML_VarRef(h, "$szEmail");
  bool none = true;
  for (int i = 0; i < count; ++i) {
    const FilterRule& rule = rules[static_cast<std::size_t>(i)];
    set_var(enable, rule.kind == 'Y' ? 1 : 2);
    for (const FilterAction& action : rule.actions) {
      if (action.type != 'R' && action.type != 'S') continue;
      set_var(action_switch, static_cast<unsigned char>(action.type));
      set_var(action_type, static_cast<unsigned char>(action.type));
      std::string_view rest = action.first();
      while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = trim_spaces(rest.substr(0, comma));
        if (!piece.empty() && (piece.size() != own.size() || MSTR_CaseCmp(piece, own) != 0)) {
          set_var(email, piece);
          OML_Execute(h, state);
          none = false;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  FILTER_Free(rules);
  OML_IntSet(h, "$ifNoData", none ? 1 : 2);
}

}  // namespace

int forward_render(platform::Request& rq, const PortalPanel*) {
  const OML_Decl kDecls[] = {
      {"$ifNoData", OML_IF, "2"},       {"$szEmail", OML_STRING, ""},     {"$lpForward", OML_LOOP, ""},
      {"$lpFilterFwd", OML_LOOP, ""},   {"$ifEnable", OML_IF, "2"},       {"$swActionType", OML_SWITCH, "0"},
      {"$nActionType", OML_INT, "0"},
      // The time window of the forward list in force.
      {"$swWindowType", OML_SWITCH, "0"}, {"$szWindowFrom", OML_STRING, ""}, {"$szWindowTo", OML_STRING, ""},
      {"$szWeekdayFrom", OML_STRING, ""}, {"$szWeekdayTo", OML_STRING, ""},
  };
  // Drawn from the forward list (in force or kept aside), the filter
  // rules, the message files (weekday names) and the host's local time zone
  // (an absolute window), and kept (portal::draw_kept).
  const std::string list_file = rq.home() + std::string(forward::kForwardName);
  std::vector<std::string> inputs = lang_env_files(rq);
  inputs.insert(inputs.end(),
                {list_file, list_file + ".old", rq.home() + std::string(forward::kFilterName), "/etc/localtime"});
  const char* tz = std::getenv("TZ");
  portal::KeptPanel kept{"forward", "portal_forward_xml.dat", std::move(inputs),
                         {rq.settings().default_charset, tz != nullptr ? tz : "-"}};
  if (tz != nullptr && !platform::TimeZone::file_of(tz).empty()) kept.inputs.push_back(platform::TimeZone::file_of(tz));
  return portal::draw_kept(rq, std::move(kept), [&](portal::KeptDraw&) {
    OML_Handle handle;
    if (!portal::open_fragment(rq, "portal_forward_xml.dat", handle, kDecls)) return -1;
    OML_Template* h = handle.get();
    const ForwardList list = read_forward_list(rq);
    // Before the list's loop, $ifEnable tells whether forwarding is on.
    OML_IntSet(h, "$ifEnable", list.on ? 1 : 2);
    set_window(rq, h, list);

    OML_State state;
    while (OML_Execute(h, state) > 0) {
      if (loop_is(state.loop, "$lpForward", 10)) fill_forward(h, state, list);
      else if (loop_is(state.loop, "$lpFilterFwd", 12)) fill_filter_addresses(rq, h, state);
      OML_ExitLoop(h);
    }
    OML_Close(handle);
    return 0;
  });
}
