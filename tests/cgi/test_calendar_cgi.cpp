// The calendar panels and deskfeed's calendar_today, run as CGI programs
// over events that webmail-admin writes at times relative to the real clock
// (the days of a listing are the user's days, so each test starts well away
// from the user's midnight).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "calendar/year_file.h"
#include "cgi_runner.h"
#include "temp_root.h"

namespace {

namespace be = platform::be;
using calendar::Event;
using testsupport::CgiResponse;
using testsupport::EnvList;
using testsupport::form_encode;
using testsupport::run_cgi;
using testsupport::TempRoot;

// Seconds in one day; midnight() and every event offset count whole days with it, so "day + 2 *
// kDay + 9 * 3600" is 09:00 on the second day after today in UTC.
constexpr int64_t kDay = 86400;

// One line for the day and the panel, one per entry, and the empty mark.
constexpr std::string_view kCompactTemplate =
    "today:{{$month}}/{{$mday}} w{{$wday}}/{{$swday}} type{{$nCalType}} days{{$nRecentDay}} "
    "T{{$ifToday}}F{{$ifBookFrom}}B{{$ifBookTo}} C{{$ifConfiguration}} M{{$nModuleID}}\n"
    "{{loop $lpInfo}}[{{$summary}}|{{$start_time}}|{{$1start_time}}|{{$end_time}}|{{$1end_time}}|"
    "{{$start_month}}/{{$start_day}} w{{$start_wday}}/{{$swstart_wday}}|{{$end_month}}/{{$end_day}} w{{$end_wday}}|"
    "to {{$booktemail}} {{$booktid}}|from {{$bookfemail}} {{$bookfid}}|{{$location}}|s{{$status}}/{{$swstatus}}|"
    "i{{$icon_type}}]\n{{/loop}}none:{{$ifNoItem}}\n";

// Builds one tab-separated panel line of the user's .portal file: id, module, order, four zero
// fields, 13 empty fields, then exactly 20 parameter fields. Parameters past the twentieth are
// dropped and missing ones are left empty, so {"recentday=7"} gives 40 fields whose 21st is
// "recentday=7".
std::string panel_line(int id, std::string_view module, std::string_view order,
                       const std::vector<std::string>& params) {
  std::string line = std::to_string(id) + "\t" + std::string(module) + "\t" + std::string(order) + "\t0\t0\t0\t0";
  // Thirteen tabs after the last "0" leave 13 empty fields, because the first parameter brings its
  // own leading tab.
  for (int i = 0; i < 13; ++i) line += "\t";
  for (size_t i = 0; i < 20; ++i) line += "\t" + (i < params.size() ? params[i] : std::string());
  return line + "\n";
}

// An "@" before epoch seconds is the absolute-time form that every --start, --end and --until
// argument in these tests uses.
std::string at(int64_t moment) { return "@" + std::to_string(moment); }

// The "[summary|" parts of the entry lines, in order.
std::vector<std::string> summaries(const std::string& body) {
  // Entry lines are the ones that start with "[" after a newline, so the leading "today:" line is
  // never counted; each summary runs up to the first '|' after it.
  std::vector<std::string> out;
  for (size_t at = body.find("\n["); at != std::string::npos; at = body.find("\n[", at + 1))
    out.push_back(body.substr(at + 2, body.find('|', at) - at - 2));
  return out;
}

// The entry line of a summary.
std::string entry(const std::string& body, const std::string& summary) {
  // The leading newline and the trailing '|' make the match exact, so "today" does not find the
  // line of "today extra".
  const size_t at = body.find("\n[" + summary + "|");
  // A marker string instead of an empty one makes a later find() fail with the body printed,
  // rather than passing on an empty match.
  if (at == std::string::npos) return "<none>";
  return body.substr(at + 1, body.find('\n', at + 1) - at - 1);
}

// With no newline, find() gives npos and the whole body comes back.
std::string first_line(const std::string& body) { return body.substr(0, body.find('\n')); }

// Each test gets a fresh root with the user ann, a logged-in session for her, her home directory
// and her templates directory.
class CalendarCgi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    // The user must exist before open_session() can log her in.
    ASSERT_TRUE(root_.add_user("ann"));
    login_ = root_.open_session("ann");
    ASSERT_TRUE(login_.ok());
    home_ = root_.home("ann");
    // Template files are written under this directory, which comes from the user's own info, so
    // the CGI programs read the overrides the tests put there.
    templates_ = root_.user_info("ann", "templates");
  }

  // Midnight of today in a zone `offset` seconds east of UTC, waiting first
  // when the day ends within two minutes.
  static int64_t midnight(int64_t offset) {
    int64_t local = static_cast<int64_t>(std::time(nullptr)) + offset;
    // Example: with offset 0 and 50 seconds left in the day, the remainder is 86350, so the test
    // sleeps 51 seconds and takes the clock again in the new day.
    if (kDay - local % kDay < 120) {
      ::sleep(static_cast<unsigned>(kDay - local % kDay + 1));
      local = static_cast<int64_t>(std::time(nullptr)) + offset;
    }
    // Local midnight minus the offset is the UTC moment of that midnight; for Tokyo (offset 32400)
    // it is 9 hours before the UTC midnight of the same calendar date.
    return local - local % kDay - offset;
  }
  void add(const std::vector<std::string>& args) const {
    // Every event goes to ann through the operator tool, the same path scripts use.
    std::vector<std::string> all = {"calendar", "add", "ann"};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_TRUE(root_.admin_ok(all));
  }
  void event(int64_t start, int64_t end, const std::string& summary, std::vector<std::string> more = {}) const {
    // Extra options such as --repeat or --location come after the summary.
    std::vector<std::string> args = {"--start", at(start), "--end", at(end), "--summary", summary};
    args.insert(args.end(), more.begin(), more.end());
    add(args);
  }
  void use_compact_template() const {
    // The page loops over its panels and each panel prints only its content, so the body is made
    // only of the compact calendar lines.
    ASSERT_TRUE(root_.write(templates_ + "/portal.dat", "{{loop $lpDIV}}{{call $fpDIV}}{{/loop}}"));
    ASSERT_TRUE(root_.write(templates_ + "/portal_panel.dat", "{{call $fpContent}}"));
    ASSERT_TRUE(root_.write(templates_ + "/portal_calendar_xml.dat", kCompactTemplate));
  }
  void set_page(const std::string& panels) const {
    // The first line is the layout line with id 0; each call overwrites the whole page, so every
    // case starts from only the panels given here.
    ASSERT_TRUE(root_.write(home_ + "/.portal", "0\tLayout\t0\t0\t0\t0\t0\n" + panels));
  }
  void set_panel(const std::vector<std::string>& params, std::string_view module = "CALENDAR_TODAY") const {
    // Always panel id 7 in order 1, which is why the expected head lines end in "M7".
    set_page(panel_line(7, module, "1", params));
  }
  CgiResponse get(const std::string& program, const EnvList& fields) const {
    auto req = root_.request(program, &login_);
    // The fields go in the query string, sent with ann's session.
    req.query = form_encode(fields);
    return run_cgi(req);
  }
  CgiResponse show() const { return get("deskview", {{"cmd", "show"}}); }
  // A year file of the booked calendar, records written as given.
  void write_booked(int year, const std::vector<calendar::EventBytes>& recs) const {
    // The header carries the record count in both Groups and Records, so each record stands as a
    // group of its own; the records follow back to back.
    be::Bytes<calendar::YearHeader::kSize> head{};
    be::put<calendar::YearHeader::Groups>(head, static_cast<uint32_t>(recs.size()));
    be::put<calendar::YearHeader::Records>(head, static_cast<uint32_t>(recs.size()));
    std::string file(head.begin(), head.end());
    for (const auto& r : recs) file.append(r.begin(), r.end());
    // The file is named after the year, in the booked calendar of ann's home.
    ASSERT_TRUE(root_.write(home_ + "/booked/" + std::to_string(year) + ".abc", file));
  }

  TempRoot root_;
  testsupport::LoginSession login_;
  std::string home_;
  std::string templates_;
};

TEST_F(CalendarCgi, DaysAndTypeFromThePanelSettings) {
  // Only events that cross the UTC midnight need the day to be fixed; all of them sit at least an
  // hour away from it.
  const int64_t day = midnight(0);  // the host's zone: UTC
  event(day - 3600, day - 1800, "yesterday");
  event(day + 10 * 3600, day + 11 * 3600, "today");
  event(day + kDay + 10 * 3600, day + kDay + 11 * 3600, "day 1");
  event(day + 6 * kDay + 10 * 3600, day + 6 * kDay + 11 * 3600, "day 6");
  event(day + 7 * kDay + 10 * 3600, day + 7 * kDay + 11 * 3600, "day 7");
  event(day - 10 * kDay + 9 * 3600, day - 10 * kDay + 9 * 3600 + 900, "stand-up",
        {"--repeat", "daily", "--until", at(day + 2 * kDay + 9 * 3600)});
  add({"--calendar", "booked", "--start", at(day + 11 * 3600), "--end", at(day + 12 * 3600), "--summary", "made",
       "--from", "ANN@localhost", "--to", "room@example.org", "--status", "BAC"});
  add({"--calendar", "booked", "--start", at(day + 12 * 3600), "--end", at(day + 13 * 3600), "--summary",
       "to my address", "--from", "bob@example.org", "--to", "ann@LOCALHOST", "--status", "BNC"});
  add({"--calendar", "booked", "--start", at(day + kDay + 12 * 3600), "--end", at(day + kDay + 13 * 3600),
       "--summary", "to my id", "--from", "bob@example.org", "--to", "Ann", "--status", "BRJ"});
  add({"--calendar", "booked", "--start", at(day + 14 * 3600), "--end", at(day + 15 * 3600), "--summary",
       "not mine", "--from", "carol@example.org", "--to", "dave@example.org", "--status", "BAC"});
  use_compact_template();

  // Each case gives the panel parameters, text the head line must contain, and the summaries
  // expected in listing order.
  const struct {
    std::vector<std::string> params;
    std::string head;
    std::vector<std::string> listed;
  } cases[] = {
      {{}, "type0 days1 T1F2B2", {"stand-up", "today"}},
      {{"recentday=0"}, "type0 days1 T1F2B2", {"stand-up", "today"}},
      {{"recentday=-3"}, "type0 days1 T1F2B2", {"stand-up", "today"}},
      {{"recentday=7"}, "type0 days7 T1F2B2", {"stand-up", "today", "stand-up", "day 1", "stand-up", "day 6"}},
      {{"caltype=12", "recentday=7"}, "type1 days7 T2F1B2", {"made"}},
      {{"caltype=3", "recentday=2"}, "type0 days2 T1F2B2", {"stand-up", "today", "stand-up", "day 1"}},
      {{"caltype=2", "recentday=2"}, "type2 days2 T2F2B1", {"to my address", "to my id"}},
      {{"caltype=2"}, "type2 days1 T2F2B1", {"to my address"}},
  };
  for (const auto& c : cases) {
    set_panel(c.params);
    const CgiResponse r = show();
    ASSERT_EQ(r.exit_status(), 0) << r.body;
    // C2 is the normal view; the configuration view below gives C1.
    EXPECT_NE(first_line(r.body).find(c.head + " C2 M7"), std::string::npos) << r.body;
    EXPECT_EQ(summaries(r.body), c.listed) << c.params.size() << "\n" << r.body;
    // The empty mark is 1 when nothing is listed and 2 otherwise.
    EXPECT_NE(r.body.find(c.listed.empty() ? "none:1" : "none:2"), std::string::npos);
  }
  // Each occurrence has its own start and end.
  set_panel({"recentday=3"});
  const std::string body = show().body;
  struct tm t {};
  // The third stand-up is on day 2; its fields must carry that day's date, not that of its first
  // occurrence ten days earlier.
  const auto d2 = static_cast<time_t>(day + 2 * kDay);
  ::gmtime_r(&d2, &t);
  char when[64];
  std::strftime(when, sizeof when, "|%Y/%m/%d|%Y/%m/%d 09:00 AM|%Y/%m/%d|%Y/%m/%d 09:15 AM|", &t);
  EXPECT_NE(body.find("[stand-up" + std::string(when)), std::string::npos) << body;
  // The configuration state of the panel.
  const CgiResponse conf = get("deskview", {{"cmd", "showconfpanel"}, {"lmid", "7"}});
  EXPECT_NE(first_line(conf.body).find("type0 days3 T1F2B2 C1 M7"), std::string::npos) << conf.body;
}

TEST_F(CalendarCgi, BookingsShowAddressesAndStatus) {
  const int64_t day = midnight(0);
  const struct {
    const char* summary;
    const char* from;
    const char* to;
    const char* status;
  } bookings[] = {
      {"first", "bob@example.org", "ann@localhost", "BRJ"},
      {"no at signs", "carol", "ann", "XYZ"},
      {"accepted, with more", "dave@example.org", "ann@localhost", "BACKUP"},
      {"cancelled", "erin@example.org", "ann", "BDE"},
      {"waiting", "frank@example.org", "ann", "BNC"},
  };
  // Records are written byte by byte with no end time, so End stays zero; starts run hourly from
  // 08:00 UTC.
  std::vector<calendar::EventBytes> recs;
  int64_t start = day + 8 * 3600;
  for (const auto& b : bookings) {
    calendar::EventBytes rec{};
    be::put<Event::IconType>(rec, 2);
    be::put_text<Event::EventId>(rec, b.summary);
    be::put_text<Event::Summary>(rec, b.summary);
    be::put_text<Event::From>(rec, b.from);
    be::put_text<Event::To>(rec, b.to);
    be::put_text<Event::Status>(rec, b.status);
    be::put<Event::Start>(rec, static_cast<uint32_t>(start));
    start += 3600;
    recs.push_back(rec);
  }
  struct tm t {};
  const auto now = static_cast<time_t>(day);
  ::gmtime_r(&now, &t);
  // The year comes from the UTC date of today, which names the file the panel reads.
  write_booked(t.tm_year + 1900, recs);
  use_compact_template();
  set_panel({"caltype=2"}, "CALENDAR_BOOKED");
  const std::string body = show().body;
  // BRJ shows as status 3; an address shows only when it has an '@', and the id is the part before
  // the '@'.
  EXPECT_NE(entry(body, "first").find("|to ann@localhost ann|from bob@example.org bob||s3/3|i2]"), std::string::npos)
      << body;
  // No address of an earlier entry, and no status of one either.
  EXPECT_NE(entry(body, "no at signs").find("|to  ann|from  carol||s0/0|"), std::string::npos) << body;
  // Only the leading code counts: "BACKUP" shows as 2, like BAC.
  EXPECT_NE(entry(body, "accepted, with more").find("|s2/2|"), std::string::npos) << body;
  EXPECT_NE(entry(body, "cancelled").find("|to  ann|from erin@example.org erin||s4/4|"), std::string::npos) << body;
  // "waiting" starts at 12:00, so its start time ends in "PM" and the "M" before the empty end
  // fields matches it.
  EXPECT_NE(entry(body, "waiting").find("|s1/1|"), std::string::npos) << body;
  // No end: no end shown.
  EXPECT_NE(entry(body, "waiting").find("M|||"), std::string::npos) << body;
  EXPECT_NE(entry(body, "waiting").find("|0/0 w0|"), std::string::npos) << body;
}

TEST_F(CalendarCgi, DaysAndTimesAreTheUsersZone) {
  ASSERT_TRUE(root_.set_pref("ann", "timezone", "JST"));
  // This message file sets the date format used for start_time and end_time; the fields with the 1
  // prefix keep their fixed date and 12-hour form.
  ASSERT_TRUE(root_.write(templates_ + "/messages/en.msg", "CAL_LIST_TIME_FMT=%d.%m.%Y (%a)\n"));
  const int64_t tokyo = midnight(9 * 3600);
  // The result is not used; the call only waits, so the UTC day also does not end during the test.
  midnight(0);
  event(tokyo + 8 * 3600, tokyo + 9 * 3600 + 1800, "tokyo breakfast");
  // This ends a minute before Tokyo's midnight and is not listed; the last minute of the Tokyo day
  // is.
  event(tokyo - 1800, tokyo - 60, "late yesterday in tokyo");
  event(tokyo + kDay - 60, tokyo + kDay, "last minute in tokyo");
  use_compact_template();
  set_panel({});
  std::string body = show().body;
  EXPECT_EQ(summaries(body), std::vector<std::string>({"tokyo breakfast", "last minute in tokyo"})) << body;
  struct tm t {};
  // Tokyo's midnight moved by nine hours, read as UTC, gives Tokyo's wall clock, so gmtime_r
  // yields the date the user sees.
  const auto local = static_cast<time_t>(tokyo + 9 * 3600);
  ::gmtime_r(&local, &t);
  char want[128];
  std::strftime(want, sizeof want, "[tokyo breakfast|%d.%m.%Y (%a)|%Y/%m/%d 08:00 AM|%d.%m.%Y (%a)|%Y/%m/%d 09:30 AM|", &t);
  EXPECT_EQ(entry(body, "tokyo breakfast").substr(0, std::strlen(want)), want) << body;
  // The head shows month and day of month without padding, and the weekday number twice.
  std::snprintf(want, sizeof want, "today:%d/%d w%d/%d ", t.tm_mon + 1, t.tm_mday, t.tm_wday, t.tm_wday);
  EXPECT_EQ(body.substr(0, std::strlen(want)), want);

  // A zone the table does not know is UTC.
  ASSERT_TRUE(root_.set_pref("ann", "timezone", "Mars/Olympus"));
  const int64_t day = midnight(0);
  event(day + 10 * 3600, day + 11 * 3600, "utc ten");
  body = show().body;
  // The event at 10:00 UTC shows as 10:00 AM, as it would for a user in UTC.
  EXPECT_NE(entry(body, "utc ten").find(" 10:00 AM|"), std::string::npos) << body;
}

TEST_F(CalendarCgi, DeskfeedReadsItsFormVariables) {
  const int64_t day = midnight(0);
  event(day + 10 * 3600, day + 11 * 3600, "today");
  event(day + 3 * kDay + 10 * 3600, day + 3 * kDay + 11 * 3600, "day 3");
  add({"--calendar", "booked", "--start", at(day + 9 * 3600), "--end", at(day + 10 * 3600), "--summary", "booked",
       "--from", "bob@example.org", "--to", "ann@localhost", "--status", "BAC"});
  use_compact_template();
  // With no panel, the days come from the form field: four days cover today through day 3.
  CgiResponse r = get("deskfeed", {{"cmd", "calendar_today"}, {"recentday", "4"}});
  ASSERT_EQ(r.exit_status(), 0) << r.body;
  EXPECT_EQ(summaries(r.body), std::vector<std::string>({"today", "day 3"}));
  // No panel: no module id, configuration, switches or empty mark.
  EXPECT_NE(first_line(r.body).find("/ type0 days TFB C M"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("none:\n"), std::string::npos);
  // Status 0 for a plain event; the second status field stays empty in the feed.
  EXPECT_NE(entry(r.body, "today").find("|s0/|"), std::string::npos) << r.body;
  // "2x" still selects the booked calendar addressed to ann.
  r = get("deskfeed", {{"cmd", "calendar_today"}, {"caltype", "2x"}});
  EXPECT_EQ(summaries(r.body), std::vector<std::string>({"booked"}));
  EXPECT_NE(entry(r.body, "booked").find("|s2/|"), std::string::npos) << r.body;
  r = get("deskfeed", {{"cmd", "calendar_today"}, {"caltype", "1"}});
  // Type 1 lists events ann sent, and there are none.
  EXPECT_TRUE(summaries(r.body).empty()) << r.body;
}

TEST_F(CalendarCgi, DefaultTemplateAndWhoMaySeeThePanel) {
  const int64_t day = midnight(0);
  event(day + 10 * 3600, day + 11 * 3600, "<script>alert(1)</script>", {"--location", "Room \"A\" & B"});
  set_page(panel_line(7, "CALENDAR_TODAY", "1", {}) + panel_line(8, "CALENDAR_BOOKS", "2", {"caltype=1"}));
  CgiResponse r = show();
  ASSERT_EQ(r.exit_status(), 0);
  // The default template escapes the summary and the location, so no raw script tag reaches the
  // page.
  EXPECT_NE(r.body.find("<span class=\"calendar-summary\">&lt;script&gt;alert(1)&lt;/script&gt;</span>"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(">Room &quot;A&quot; &amp; B</span>"), std::string::npos);
  EXPECT_EQ(r.body.find("<script>alert"), std::string::npos);
  // The empty text comes from panel 8, whose booked type lists nothing.
  EXPECT_NE(r.body.find("Nothing in these days."), std::string::npos);
  EXPECT_NE(r.body.find("id=\"panel-8\""), std::string::npos);

  // Calendars need the host's feature and the level's privilege 0x10000.
  const std::string conf = root_.read("etc/qmxapp.conf").value_or("");
  // The flag is appended at the end of the host settings and the file is restored at the next
  // step, so the privilege checks run with the feature on.
  ASSERT_TRUE(root_.write("etc/qmxapp.conf", conf + "\nFEATURE_CALENDAR=0\n"));
  r = show();
  EXPECT_EQ(r.body.find("calendar-summary"), std::string::npos);
  // The add-panel page then offers no calendar module either.
  EXPECT_EQ(get("deskview", {{"cmd", "showadd"}}).body.find("CALENDAR_"), std::string::npos);
  // deskfeed applies no filter.
  EXPECT_NE(get("deskfeed", {{"cmd", "calendar_today"}}).body.find("calendar-summary"), std::string::npos);
  ASSERT_TRUE(root_.write("etc/qmxapp.conf", conf));
  ASSERT_TRUE(root_.write("etc/level.conf", "DEFAULT_LEVEL_PRIVS=0x28000\n"));
  // 0x28000 lacks the 0x10000 bit, so the panel is hidden; 0x10000 alone shows it.
  EXPECT_EQ(show().body.find("calendar-summary"), std::string::npos);
  ASSERT_TRUE(root_.write("etc/level.conf", "DEFAULT_LEVEL_PRIVS=0x10000\n"));
  EXPECT_NE(show().body.find("calendar-summary"), std::string::npos);
}

TEST_F(CalendarCgi, MissingTemplateIsReportedInThePanelsPlace) {
  ASSERT_TRUE(root_.write(templates_ + "/portal.dat", "{{loop $lpDIV}}{{call $fpDIV}}{{/loop}}"));
  ASSERT_TRUE(root_.write(templates_ + "/portal_panel.dat", "({{call $fpContent}})"));
  std::filesystem::remove(templates_ + "/portal_calendar_xml.dat");
  set_page(panel_line(7, "CALENDAR_TODAY", "1", {}) + panel_line(8, "VIRUS_STATISTIC", "2", {}));
  const CgiResponse r = show();
  EXPECT_EQ(r.exit_status(), 0);
  // The error text stands in the panel's place, inside the panel template's parentheses, and the
  // program still exits with 0.
  EXPECT_NE(r.body.find("(Missing System File!.\n)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("virus-stat"), std::string::npos) << "the page goes on";
  const CgiResponse feed = get("deskfeed", {{"cmd", "calendar_today"}});
  EXPECT_EQ(feed.exit_status(), 0);
  EXPECT_NE(feed.body.find("Missing System File!.\n"), std::string::npos);
}

TEST_F(CalendarCgi, CalendarAddReadsTheUsersClockAndRefusesBadInput) {
  ASSERT_TRUE(root_.set_pref("ann", "timezone", "JST"));
  std::string out;
  ASSERT_TRUE(root_.admin_ok({"calendar", "add", "ann", "--start", "2027-03-01 09:00", "--end", "2027-03-01T10:30:15",
                              "--summary", "spring", "--repeat", "monthly", "--interval", "2", "--until", "2027-12-31"},
                             {}, &out));
  // The tool reports the file it wrote: the default calendar, named by the event's year.
  EXPECT_NE(out.find("file=" + home_ + "/default/2027.abc\n"), std::string::npos) << out;
  const std::string file = root_.read(home_ + "/default/2027.abc").value_or("");
  // An 8-byte header and exactly one record.
  ASSERT_EQ(file.size(), 8u + Event::kSize);
  const auto rec = be::view<Event::kSize>(file, 8);
  ASSERT_TRUE(rec);
  const int64_t midnight_tokyo = 1803859200 - 9 * 3600;  // 2027-03-01 00:00 in Tokyo
  // The wall-clock times were read in ann's zone, JST.
  EXPECT_EQ(be::get<Event::Start>(*rec), midnight_tokyo + 9 * 3600);
  EXPECT_EQ(be::get<Event::End>(*rec), midnight_tokyo + 10 * 3600 + 30 * 60 + 15);
  // "monthly" is stored as rule type 2.
  EXPECT_EQ(be::get<Event::RuleType>(*rec), 2);
  EXPECT_EQ(be::get<Event::Interval>(*rec), 2);
  EXPECT_EQ(be::get<Event::Until>(*rec), 1830211200u - 9 * 3600);  // 2027-12-31 00:00 in Tokyo

  // Each set is wrong in one way: no such date, an hour without its leading zero, an end before
  // the start, a 66-character summary, an unknown status, an unknown repeat, interval 0, an
  // interval with no repeat, a path in the calendar name, and no summary.
  const std::vector<std::vector<std::string>> bad = {
      {"--start", "2027-02-30 09:00", "--end", "@1803900000", "--summary", "no such day"},
      {"--start", "2027-03-01 9:00", "--end", "@1803900000", "--summary", "short hour"},
      {"--start", "@1803900000", "--end", "@1803800000", "--summary", "ends first"},
      {"--start", "@1803900000", "--end", "@1803900000", "--summary", std::string(66, 'x')},
      {"--start", "@1803900000", "--end", "@1803900000", "--summary", "s", "--status", "OK"},
      {"--start", "@1803900000", "--end", "@1803900000", "--summary", "s", "--repeat", "hourly"},
      {"--start", "@1803900000", "--end", "@1803900000", "--summary", "s", "--repeat", "daily", "--interval", "0"},
      {"--start", "@1803900000", "--end", "@1803900000", "--summary", "s", "--interval", "2"},
      {"--start", "@1803900000", "--end", "@1803900000", "--summary", "s", "--calendar", "../x"},
      {"--start", "@1803900000", "--end", "@1803900000"},
  };
  for (const auto& args : bad) {
    std::vector<std::string> all = {"calendar", "add", "ann"};
    all.insert(all.end(), args.begin(), args.end());
    // The last argument names the case in the failure message.
    EXPECT_NE(root_.admin(all).exit_status, 0) << args.back();
  }
  EXPECT_NE(root_.admin({"calendar", "add", "nobody", "--start", "@1803900000", "--end", "@1803900000",
                         "--summary", "s"}).exit_status, 0);
  // The file matches the one read after the first add, so no refused run appended to it.
  EXPECT_EQ(root_.read(home_ + "/default/2027.abc").value_or(""), file) << "nothing more was written";
}

}  // namespace
