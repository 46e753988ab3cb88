// Calendar panels: the user's events of the coming days, the booking
// requests the user sent, or those the user received.
//
// The days are the user's: they begin at midnight in the user's time zone
// (the preference's zone name; a name the zone table does not know counts
// as UTC), and every date and time is shown in that zone.
#include "modules/calendar.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "calendar/calendar.h"
#include "calendar/tz.h"
#include "modules/render.h"
#include "platform/cgi.h"
#include "platform/oml.h"
#include "platform/output.h"
#include "platform/time_text.h"

namespace {

constexpr long kMaxDays = 366;
constexpr size_t kTimeText = 64;  // formatted times: at most 63 bytes
constexpr size_t kMaxId = 255;
constexpr std::string_view kTemplate = "portal_calendar_xml.dat";
constexpr const char* kLongFormat = "%Y/%m/%d %I:%M %p";

enum CalType { kEvents = 0, kBooksSent = 1, kBooksReceived = 2 };

// Days to list: 1 when missing, empty or below 1; at most a year.
long days_param(OptStr text) {
  if (!text || text->empty()) return 1;
  return std::clamp(MSTR_ToLong(*text), 1L, kMaxDays);
}

// Only the first character counts: "1" bookings sent, "2" received,
// anything else the user's events.
int type_param(OptStr text) {
  if (!text || text->empty()) return kEvents;
  if (text->front() == '1') return kBooksSent;
  if (text->front() == '2') return kBooksReceived;
  return kEvents;
}

// A booking's status by the first three characters of its text; 0 for any
// other text.
int status_code(std::string_view status) {
  static constexpr std::string_view kCodes[] = {"BNC", "BAC", "BRJ", "BDE"};
  const std::string_view head = status.substr(0, 3);
  for (size_t i = 0; i < std::size(kCodes); ++i)
    if (head == kCodes[i]) return static_cast<int>(i) + 1;
  return 0;
}


bool loop_is(std::string_view name, std::string_view want) {
  return name.size() >= want.size() && MSTR_CaseCmp(name.substr(0, want.size()), want) == 0;
}

struct Listing {
  int type = kEvents;
  long days = 1;
  bool panel = false;  // the page's panel sets the switches deskfeed leaves out
  std::string zone;
  std::string list_format;  // read_list_format
  int64_t now = 0;
};

Listing make_listing(const platform::Request& rq, OptStr days, OptStr type, bool panel) {
  Listing l;
  l.type = type_param(type);
  l.days = days_param(days);
  l.panel = panel;
  l.zone = rq.preference().timezone;
  l.now = static_cast<int64_t>(std::time(nullptr));
  return l;
}

// The listing's time format, from the message files: read only when the
// listing is drawn.
void read_list_format(const platform::Request& rq, Listing& l) {
  const OptStr format = lang_env(rq, "CAL_LIST_TIME_FMT");
  l.list_format = format && !format->empty() ? std::string(format->substr(0, kTimeText - 1)) : "%Y/%m/%d";
}

// The variables of one $lpInfo pass, looked up once per stop; one the
// template's declarations leave out, or declare as another type, is null
// and left alone.
struct EntryVars {
  explicit EntryVars(OML_Template* h)
      : summary(portal::text_ref(h, "$summary")), to_email(portal::text_ref(h, "$booktemail")),
        to_id(portal::text_ref(h, "$booktid")), from_email(portal::text_ref(h, "$bookfemail")),
        from_id(portal::text_ref(h, "$bookfid")), start_time(portal::text_ref(h, "$start_time")),
        start_long(portal::text_ref(h, "$1start_time")), start_wday(portal::number_ref(h, "$start_wday")),
        start_month(portal::number_ref(h, "$start_month")), start_day(portal::number_ref(h, "$start_day")),
        sw_start_wday(portal::number_ref(h, "$swstart_wday")), end_time(portal::text_ref(h, "$end_time")),
        end_long(portal::text_ref(h, "$1end_time")), end_wday(portal::number_ref(h, "$end_wday")),
        end_month(portal::number_ref(h, "$end_month")), end_day(portal::number_ref(h, "$end_day")),
        cid(portal::text_ref(h, "$CID")), location(portal::text_ref(h, "$location")),
        icon_type(portal::number_ref(h, "$icon_type")), status(portal::number_ref(h, "$status")),
        sw_status(portal::number_ref(h, "$swstatus")) {}
  OML_Var *summary, *to_email, *to_id, *from_email, *from_id;
  OML_Var *start_time, *start_long, *start_wday, *start_month, *start_day, *sw_start_wday;
  OML_Var *end_time, *end_long, *end_wday, *end_month, *end_day;
  OML_Var *cid, *location, *icon_type, *status, *sw_status;
};

// The entry's address in the pair of variables: with an "@", the whole
// address and the part before it; without one, no address and the whole
// text as the name.
void set_address(std::string_view address, OML_Var* email, OML_Var* id) {
  const size_t at = address.find('@');
  portal::set_var(email, at == std::string_view::npos ? std::string_view() : address);
  portal::set_var(id, at == std::string_view::npos ? address : address.substr(0, std::min(at, kMaxId)));
}

// True when the entry belongs in the listing of `type` for the signed-in
// user: bookings sent from the user's address, or sent to the user (by the
// user id or the user's address).
bool wanted(const CalendarEntry& e, int type, const Session& s) {
  if (type == kBooksSent) return MSTR_CaseCmp(e.from(), std::string_view(s.mail_address)) == 0;
  if (type == kBooksReceived)
    return MSTR_CaseCmp(e.to(), std::string_view(s.user_id)) == 0 ||
           MSTR_CaseCmp(e.to(), std::string_view(s.mail_address)) == 0;
  return true;
}

void set_entry(const EntryVars& v, const CalendarEntry& e, const Listing& l) {
  using portal::set_var;
  set_var(v.summary, e.summary());
  set_address(e.to(), v.to_email, v.to_id);
  set_address(e.from(), v.from_email, v.from_id);
  std::array<char, kTimeText> text;
  struct tm s {};
  TZ_Localize(s, e.start(), l.zone);
  set_var(v.start_time, platform::format_tm(text, l.list_format, s));
  set_var(v.start_long, platform::format_tm(text, kLongFormat, s));
  set_var(v.start_wday, s.tm_wday);
  set_var(v.start_month, s.tm_mon + 1);
  set_var(v.start_day, s.tm_mday);
  if (l.panel) set_var(v.sw_start_wday, s.tm_wday);
  // An event without an end shows none.
  if (e.end() != 0) {
    struct tm t {};
    TZ_Localize(t, e.end(), l.zone);
    set_var(v.end_time, platform::format_tm(text, l.list_format, t));
    set_var(v.end_long, platform::format_tm(text, kLongFormat, t));
    set_var(v.end_wday, t.tm_wday);
    set_var(v.end_month, t.tm_mon + 1);
    set_var(v.end_day, t.tm_mday);
  } else {
    for (OML_Var* var : {v.end_time, v.end_long}) set_var(var, std::string_view());
    for (OML_Var* var : {v.end_wday, v.end_month, v.end_day}) set_var(var, 0L);
  }
  set_var(v.cid, e.event_id());
  set_var(v.location, e.location());
  set_var(v.icon_type, static_cast<long>(e.icon_type()));
  const int status = status_code(e.status());
  set_var(v.status, status);
  if (l.panel) set_var(v.sw_status, status);
}

// The entries of the listing's days: the user's own calendar, or the
// "booked" one for bookings. None when there are none or the calendar
// cannot be opened.
std::unique_ptr<CalendarBlock> read_entries(const platform::Request& rq, const Listing& l) {
  const calendar::DayRange range = calendar::days_from_today(l.now, l.zone, l.days);
  const int64_t zone_seconds = TZ_OffsetSeconds(l.zone);
  std::unique_ptr<CalendarBlock> block;
  if (l.type == kEvents) {
    (void)CAL_DefaultRangeGet(range.from, range.to, rq.session().user_id, block, zone_seconds);
    return block;
  }
  const auto handle = CAL_Open(rq.session().user_id, "booked");
  if (!handle) return nullptr;
  handle->zone_seconds = zone_seconds;
  return CAL_RangeGet(*handle, range.from, range.to);
}

// One pass of $lpInfo per entry listed; returns the number listed.
long fill_entries(const platform::Request& rq, OML_Template* h, OML_State& state, const Listing& l) {
  const auto block = read_entries(rq, l);
  if (!block) return 0;
  const EntryVars vars(h);
  long shown = 0;
  for (const CalendarEntry& e : *block) {
    if (!wanted(e, l.type, rq.session())) continue;
    set_entry(vars, e, l);
    ++shown;
    OML_Execute(h, state);
  }
  return shown;
}

// Opens the template; a missing one is reported in the panel's place and
// the page goes on.
bool open_calendar_template(platform::Request& rq, OML_Handle& handle, std::span<const OML_Decl> decls) {
  if (OML_Init(rq.template_path(kTemplate), 3, handle, decls) != 0) {
    OML_HeaderPrint(32);
    platform::out_write("Missing System File!.\n");
    return false;
  }
  form_setdefault(rq, handle.get());
  return true;
}

void set_today(OML_Template* h, const Listing& l) {
  struct tm today {};
  TZ_Localize(today, l.now, l.zone);
  OML_IntSet(h, "$month", today.tm_mon + 1);
  OML_IntSet(h, "$mday", today.tm_mday);
  OML_IntSet(h, "$wday", today.tm_wday);
  if (l.panel) OML_IntSet(h, "$swday", today.tm_wday);
  OML_IntSet(h, "$nCalType", l.type);
}

// The calendar a listing reads: the user's own for events, "booked" for
// bookings.
std::string listed_calendar(const platform::Request& rq, const Listing& l) {
  return calendar::calendar_dir(rq.session().user_id, l.type == kEvents ? "default" : "booked");
}

// A listing is drawn from its calendar (the directory, and the year files
// in it) and the message files, for the user's date: it is kept
// (portal::draw_kept) until one of them, or the date, changes.
portal::KeptPanel kept_listing(const platform::Request& rq, std::string name, const Listing& l,
                               std::vector<std::string> key) {
  // The listing's zone is the user's (make_listing).
  key.insert(key.end(), {portal::user_date(rq, l.now), l.zone, std::to_string(l.type), std::to_string(l.days)});
  std::vector<std::string> inputs = lang_env_files(rq);
  inputs.push_back(listed_calendar(rq, l));
  return {name, kTemplate, std::move(inputs), std::move(key)};
}

// What drawing the listing read besides its inputs: the calendar's year files.
void add_year_files(const platform::Request& rq, const Listing& l, std::vector<std::string>& found) {
  for (std::string& path : calendar::year_file_paths(listed_calendar(rq, l))) found.push_back(std::move(path));
}

}  // namespace

int calendar_render(platform::Request& rq, const PortalPanel* panel) {
  const OML_Decl kDecls[] = {
      {"$ifConfiguration", OML_IF, "2"}, {"$nModuleID", OML_INT, "0"},  {"$nRecentDay", OML_INT, "0"},
      {"$month", OML_INT, "0"},          {"$mday", OML_INT, "0"},       {"$wday", OML_INT, "0"},
      {"$swday", OML_SWITCH, "0"},       {"$nCalType", OML_INT, "0"},   {"$ifToday", OML_IF, "0"},
      {"$ifBookTo", OML_IF, "0"},        {"$ifBookFrom", OML_IF, "0"},  {"$summary", OML_STRING, ""},
      {"$booktemail", OML_STRING, ""},   {"$bookfemail", OML_STRING, ""}, {"$booktid", OML_STRING, ""},
      {"$bookfid", OML_STRING, ""},      {"$CID", OML_STRING, ""},      {"$location", OML_STRING, ""},
      {"$start_time", OML_STRING, ""},   {"$end_time", OML_STRING, ""}, {"$1start_time", OML_STRING, ""},
      {"$1end_time", OML_STRING, ""},    {"$start_month", OML_INT, "0"}, {"$start_day", OML_INT, "0"},
      {"$end_month", OML_INT, "0"},      {"$end_day", OML_INT, "0"},    {"$start_wday", OML_INT, "0"},
      {"$swstart_wday", OML_SWITCH, "0"}, {"$end_wday", OML_INT, "0"},  {"$status", OML_INT, "0"},
      {"$swstatus", OML_SWITCH, "0"},    {"$lpInfo", OML_LOOP, ""},     {"$icon_type", OML_INT, "0"},
      {"$ifNoItem", OML_IF, "0"},
  };
  Listing l = make_listing(rq, portal_panel_param(panel, std::string_view("recentday")),
                           portal_panel_param(panel, std::string_view("caltype")), true);
  const long configuration = portal::configuration_state(rq, panel);
  const long id = panel ? panel->id : 0;
  const portal::KeptPanel kept = kept_listing(rq, "calendar:panel:" + std::to_string(id), l,
                                              {std::to_string(configuration), std::to_string(id)});
  return portal::draw_kept(rq, kept, [&](portal::KeptDraw& drawn) {
    read_list_format(rq, l);
    OML_Handle handle;
    if (!open_calendar_template(rq, handle, kDecls)) return -1;
    OML_Template* h = handle.get();
    OML_IntSet(h, "$ifConfiguration", configuration);
    set_today(h, l);
    OML_IntSet(h, "$nModuleID", id);
    OML_IntSet(h, "$nRecentDay", l.days);
    OML_IntSet(h, "$ifToday", l.type == kEvents ? 1 : 2);
    OML_IntSet(h, "$ifBookFrom", l.type == kBooksSent ? 1 : 2);
    OML_IntSet(h, "$ifBookTo", l.type == kBooksReceived ? 1 : 2);

    OML_State state;
    while (OML_Execute(h, state) > 0) {
      if (loop_is(state.loop, "$lpInfo")) OML_IntSet(h, "$ifNoItem", fill_entries(rq, h, state, l) > 0 ? 2 : 1);
      OML_ExitLoop(h);
    }
    OML_Close(handle);
    add_year_files(rq, l, drawn.found);
    return 0;
  });
}

int calendar_feed_render(platform::Request& rq, const PortalPanel*) {
  const OML_Decl kDecls[] = {
      {"$month", OML_INT, "0"},         {"$mday", OML_INT, "0"},          {"$wday", OML_INT, "0"},
      {"$nCalType", OML_INT, "0"},      {"$summary", OML_STRING, ""},     {"$booktemail", OML_STRING, ""},
      {"$bookfemail", OML_STRING, ""},  {"$booktid", OML_STRING, ""},     {"$bookfid", OML_STRING, ""},
      {"$CID", OML_STRING, ""},         {"$location", OML_STRING, ""},    {"$start_time", OML_STRING, ""},
      {"$end_time", OML_STRING, ""},    {"$1start_time", OML_STRING, ""}, {"$1end_time", OML_STRING, ""},
      {"$start_month", OML_INT, "0"},   {"$start_day", OML_INT, "0"},     {"$end_month", OML_INT, "0"},
      {"$end_day", OML_INT, "0"},       {"$start_wday", OML_INT, "0"},    {"$end_wday", OML_INT, "0"},
      {"$status", OML_INT, "0"},        {"$lpInfo", OML_LOOP, ""},        {"$icon_type", OML_INT, "0"},
  };
  Listing l = make_listing(rq, MCGI_VarStrGet(rq, "recentday", 0), MCGI_VarStrGet(rq, "caltype", 0), false);
  // A copy per kind of listing and number of days (a page may load several).
  const std::string name = "calendar_today:feed:" + std::to_string(l.type) + ":" + std::to_string(l.days);
  return portal::draw_kept(rq, kept_listing(rq, name, l, {}), [&](portal::KeptDraw& drawn) {
    read_list_format(rq, l);
    OML_Handle handle;
    if (!open_calendar_template(rq, handle, kDecls)) return -1;
    OML_Template* h = handle.get();
    set_today(h, l);

    OML_State state;
    while (OML_Execute(h, state) > 0) {
      if (loop_is(state.loop, "$lpInfo")) fill_entries(rq, h, state, l);
      OML_ExitLoop(h);
    }
    OML_Close(handle);
    add_year_files(rq, l, drawn.found);
    return 0;
  });
}
