// Time-window line: form builder and page values.
#include "relay/time_window.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cgi.h"
#include "platform/request.h"

namespace {

constexpr long kDaySeconds = 86400;

// Window variables, in declaration order.
constexpr std::array<OML_Decl, 33> kWindowVars{{
    {"$date_enable", OML_STRING, ""},
    {"$st_year", OML_STRING, ""},
    {"$st_mon", OML_STRING, ""},
    {"$st_day", OML_STRING, ""},
    {"$st_hour", OML_STRING, ""},
    {"$st_min", OML_STRING, ""},
    {"$ed_year", OML_STRING, ""},
    {"$ed_mon", OML_STRING, ""},
    {"$ed_day", OML_STRING, ""},
    {"$ed_hour", OML_STRING, ""},
    {"$ed_min", OML_STRING, ""},
    {"$w_st_wday", OML_STRING, ""},
    {"$w_st_hour", OML_STRING, ""},
    {"$w_st_min", OML_STRING, ""},
    {"$w_ed_wday", OML_STRING, ""},
    {"$w_ed_hour", OML_STRING, ""},
    {"$w_ed_min", OML_STRING, ""},
    {"$week_enable", OML_STRING, ""},
    {"$day_enable", OML_STRING, ""},
    {"$date_type", OML_STRING, ""},
    {"$d_st_hour", OML_STRING, ""},
    {"$d_st_min", OML_STRING, ""},
    {"$d_ed_hour", OML_STRING, ""},
    {"$d_ed_min", OML_STRING, ""},
    {"$ifweek_enable", OML_IF, "1"},
    {"$ifday_enable", OML_IF, "1"},
    {"$ifdate_enable", OML_IF, "1"},
    {"$ifndate_enable", OML_IF, "1"},
    {"$ifAll", OML_IF, "1"},
    {"$ifWeek", OML_IF, "1"},
    {"$ifDay", OML_IF, "1"},
    {"$w_int_st_wday", OML_SWITCH, "0"},
    {"$w_int_ed_wday", OML_SWITCH, "0"},
}};

std::string_view strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits at tabs; an empty text gives one empty item.
std::vector<std::string_view> split_tabs(std::string_view s) {
  std::vector<std::string_view> items;
  while (true) {
    const std::size_t tab = s.find('\t');
    items.push_back(s.substr(0, tab));
    if (tab == std::string_view::npos) break;
    s.remove_prefix(tab + 1);
  }
  return items;
}

bool local_time(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

// ---- page values -------------------------------------------------------

void set_text(OML_Template* h, std::string_view name, std::string_view value) {
  OML_StrSet(h, name, value);
}

// Clock times "HHMM<TAB>HHMM" into four variables, two characters each.
void set_clock_pair(OML_Template* h, std::string_view first, std::string_view second,
                    std::string_view st_hour, std::string_view st_min, std::string_view ed_hour,
                    std::string_view ed_min) {
  set_text(h, st_hour, first.substr(0, 2));
  set_text(h, st_min, first.substr(std::min<std::size_t>(2, first.size()), 2));
  set_text(h, ed_hour, second.substr(0, 2));
  set_text(h, ed_min, second.substr(std::min<std::size_t>(2, second.size()), 2));
}

void set_daily(OML_Template* h, std::string_view data) {
  const std::size_t tab = data.find('\t');
  if (tab == std::string_view::npos) return;
  std::string_view second = data.substr(tab + 1);
  second = second.substr(0, second.find('\t'));
  set_clock_pair(h, data.substr(0, tab), second, "$d_st_hour", "$d_st_min", "$d_ed_hour",
                 "$d_ed_min");
}

void set_weekly_default(OML_Template* h) {
  OML_IntSet(h, "$ifweek_enable", 2);
  OML_IntSet(h, "$ifday_enable", 2);
}

long digit_value(std::string_view s) {
  return (!s.empty() && s[0] >= '0' && s[0] <= '9') ? s[0] - '0' : 0;
}

void set_weekly(OML_Template* h, std::string_view data) {
  set_weekly_default(h);
  if (data.size() <= 2) return;
  const std::vector<std::string_view> items = split_tabs(data.substr(2));
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const std::string_view block = items[i];
    if (block.empty()) break;
    if (block[0] == 'W') {
      const std::string_view first = block.substr(1, 1);
      const std::string_view last = items[i + 1].substr(0, 1);
      OML_IntSet(h, "$ifweek_enable", 1);
      set_text(h, "$week_enable", "W");
      set_text(h, "$w_st_wday", first);
      set_text(h, "$w_ed_wday", last);
      OML_IntSet(h, "$w_int_st_wday", digit_value(first));
      OML_IntSet(h, "$w_int_ed_wday", digit_value(last));
    } else if (block[0] == 'D') {
      OML_IntSet(h, "$ifday_enable", 1);
      set_text(h, "$day_enable", "D");
      set_clock_pair(h, block.substr(1), items[i + 1], "$w_st_hour", "$w_st_min", "$w_ed_hour",
                     "$w_ed_min");
    } else {
      break;
    }
  }
}

// One side of an absolute window: its own local time, or for 0 (or a time
// that cannot be shown) the present hour, `shift` seconds on.
void set_moment(OML_Template* h, long value, std::time_t now, long shift, const char* year,
                const char* mon, const char* day, const char* hour, const char* min) {
  std::tm tm{};
  bool ok = value != 0 && local_time(static_cast<std::time_t>(value), tm);
  if (!ok) {
    ok = local_time(now + shift, tm);
    tm.tm_min = 0;
  }
  if (!ok) return;
  OML_StrFmtSet(h, year, "%.4d", tm.tm_year + 1900);
  OML_StrFmtSet(h, mon, "%.2d", tm.tm_mon + 1);
  OML_StrFmtSet(h, day, "%.2d", tm.tm_mday);
  OML_StrFmtSet(h, hour, "%.2d", tm.tm_hour);
  OML_StrFmtSet(h, min, "%.2d", tm.tm_min);
}

void set_absolute(OML_Template* h, std::string_view data, std::time_t now) {
  long start = 0;
  long end = 0;
  if (const std::size_t tab = data.find('\t'); tab != std::string_view::npos) {
    start = MSTR_ToLong(data.substr(0, tab));
    end = MSTR_ToLong(data.substr(tab + 1));
  }
  set_moment(h, start, now, 0, "$st_year", "$st_mon", "$st_day", "$st_hour", "$st_min");
  set_moment(h, end, now, kDaySeconds, "$ed_year", "$ed_mon", "$ed_day", "$ed_hour", "$ed_min");
}

// ---- form --------------------------------------------------------------

bool form_flag(const platform::Request& rq, std::string_view name) {
  const OptStr v = MCGI_VarStrGet(rq, name, 0);
  return v && !v->empty();
}

int form_int(const platform::Request& rq, std::string_view name, int low, int high) {
  const long v = MCGI_VarIntGet(rq, name, nullptr);
  return static_cast<int>(std::clamp<long>(v, low, high));
}

// Seconds since 1970 of the local time the form gives, summer time taken as
// off; 0 unless year, month and day are all non-zero.
long long form_moment(const platform::Request& rq, const char* prefix) {
  const std::string p(prefix);
  const int year = form_int(rq, p + "year", INT_MIN / 2, INT_MAX / 2);
  const int mon = form_int(rq, p + "mon", INT_MIN / 2, INT_MAX / 2);
  const int day = form_int(rq, p + "day", INT_MIN / 2, INT_MAX / 2);
  if (year == 0 || mon == 0 || day == 0) return 0;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = form_int(rq, p + "hour", INT_MIN / 2, INT_MAX / 2);
  tm.tm_min = form_int(rq, p + "min", INT_MIN / 2, INT_MAX / 2);
  tm.tm_sec = 0;
  tm.tm_isdst = 0;
  const std::time_t t = std::mktime(&tm);
  return t == static_cast<std::time_t>(-1) ? 0 : static_cast<long long>(t);
}

}  // namespace

int DATE_VarAppend(OML_Template* handle) {
  if (handle == nullptr) return -1;
  for (const OML_Decl& d : kWindowVars) OML_VarbAppend(handle, d.name, d.type, d.def);
  return 0;
}

std::string DATE_FormLine(const platform::Request& rq) {
  char line[256] = {};
  if (!form_flag(rq, "date_enable")) return {};

  const OptStr type = MCGI_VarStrGet(rq, "date_type", 0);
  const char kind = (type && !type->empty()) ? type->front() : '\0';
  if (kind == 'D') {
    std::snprintf(line, sizeof line, "@T:D%.2d%.2d\t%.2d%.2d", form_int(rq, "d_st_hour", 0, 23),
                  form_int(rq, "d_st_min", 0, 59), form_int(rq, "d_ed_hour", 0, 23),
                  form_int(rq, "d_ed_min", 0, 59));
  } else if (kind == 'W') {
    const bool week = form_flag(rq, "week_enable");
    const bool day = form_flag(rq, "day_enable");
    if (!week && !day) return {};
    std::string text = "@T:W";
    char block[64];
    if (week) {
      std::snprintf(block, sizeof block, "\tW%.1d\t%.1d", form_int(rq, "w_st_wday", 0, 6),
                    form_int(rq, "w_ed_wday", 0, 6));
      text += block;
    }
    if (day) {
      std::snprintf(block, sizeof block, "\tD%.2d%.2d\t%.2d%.2d", form_int(rq, "w_st_hour", 0, 23),
                    form_int(rq, "w_st_min", 0, 59), form_int(rq, "w_ed_hour", 0, 23),
                    form_int(rq, "w_ed_min", 0, 59));
      text += block;
    }
    std::snprintf(line, sizeof line, "%s", text.c_str());
  } else {
    std::snprintf(line, sizeof line, "@T:A%lld\t%lld", form_moment(rq, "st_"), form_moment(rq, "ed_"));
  }
  return line;
}

int DATE_TemplateSet(OML_Template* handle, std::string_view line) {
  return DATE_TemplateSetAt(handle, line, std::time(nullptr));
}

int DATE_TemplateSetAt(OML_Template* handle, std::string_view line, std::time_t now) {
  if (handle == nullptr) return -1;
  // Declared once per handle; asking the handle (rather than remembering the
  // last handle's address) stays right when a new handle reuses the memory.
  if (FindVariable(handle, kWindowVars.back().name) == nullptr) DATE_VarAppend(handle);

  line = strip_line_end(line);
  if (line.size() < 3 || line[0] != '@' || (line[1] != 'T' && line[1] != 't') || line[2] != ':') {
    OML_IntSet(handle, "$ifdate_enable", 2);
    return 0;
  }
  const char state = line[1];
  OML_IntSet(handle, "$ifdate_enable", state == 't' ? 2 : 1);
  OML_IntSet(handle, "$ifndate_enable", state == 't' ? 1 : 2);
  OML_StrFmtSet(handle, "$date_enable", "%c", state);

  const std::string_view data = line.substr(3);
  const char kind = data.empty() ? '\0' : data.front();
  if (kind == 'D') {
    set_daily(handle, data.substr(1));
    set_weekly_default(handle);
    set_absolute(handle, {}, now);
    set_text(handle, "$date_type", "D");
    OML_IntSet(handle, "$ifAll", 2);
    OML_IntSet(handle, "$ifWeek", 2);
    OML_IntSet(handle, "$ifDay", 1);
  } else if (kind == 'W') {
    set_weekly(handle, data);
    set_absolute(handle, {}, now);
    set_text(handle, "$date_type", "W");
    OML_IntSet(handle, "$ifAll", 2);
    OML_IntSet(handle, "$ifWeek", 1);
    OML_IntSet(handle, "$ifDay", 2);
  } else {
    set_absolute(handle, kind == 'A' ? data.substr(1) : data, now);
    set_weekly_default(handle);
    set_text(handle, "$date_type", "A");
    OML_IntSet(handle, "$ifAll", 1);
    OML_IntSet(handle, "$ifWeek", 2);
    OML_IntSet(handle, "$ifDay", 2);
  }
  return 0;
}
