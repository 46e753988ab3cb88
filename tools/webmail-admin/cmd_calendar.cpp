// webmail-admin calendar: adds events to a user's calendars; and the
// calendars of demo-seed.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "calendar/calendar.h"
#include "calendar/calendar_write.h"
#include "calendar/tz.h"
#include "commands.h"
#include "platform/config.h"
#include "platform/mstr.h"
#include "platform/session.h"
#include "platform/users.h"

namespace admin {
namespace {

// Both help (standard output, exit 0) and usage (standard error, exit 2) print this text;
// cmd_calendar chooses between them.
constexpr std::string_view kHelp =
    "usage: webmail-admin calendar add USER [--calendar default|booked] --start T --end T\n"
    "           --summary S [--location L] [--from A --to A --status BNC|BAC|BRJ|BDE]\n"
    "           [--repeat daily|weekly|monthly|yearly [--interval N] [--until T]]\n"
    "Adds an event to the user's calendar (default: \"default\", the user's own;\n"
    "\"booked\" holds booking requests, with --from and --to addresses and a\n"
    "status: BNC awaiting reply, BAC accepted, BRJ declined, BDE cancelled).\n"
    "Times T are \"YYYY-MM-DD HH:MM[:SS]\" (or \"YYYY-MM-DD\" for midnight) on the\n"
    "clock of the user's time zone (the preference's, else TIMEZONE of\n"
    "qmxapp.conf; a zone the calendar does not know counts as UTC), or\n"
    "\"@SECONDS\" since the epoch. A repeating event recurs every N (default 1)\n"
    "days, weeks, months or years, up to --until when given.\n"
    "Prints the event's id and its year file.\n";

// The user's zone name as the portal programs take it.
std::string user_zone(const std::string& user) {
  // When the preference names no zone, TIMEZONE from the configuration is used. parse_time and
  // seed_demo_calendar read every clock time on this zone.
  std::string zone = platform::read_preference(user).timezone;
  return zone.empty() ? platform::conf_text("TIMEZONE") : zone;
}

// Empty text is refused, so "@" alone or an empty date field fails the checks in parse_time.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "@SECONDS", "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" (or with "T"); 0 when
// the text is none of these.
int64_t parse_time(std::string_view text, std::string_view zone) {
  // The "@" form takes at most ten digits as seconds. Longer text or text that is not all digits
  // gives 0, for example "@12a".
  if (!text.empty() && text.front() == '@') {
    const std::string_view digits = text.substr(1);
    return all_digits(digits) && digits.size() <= 10 ? MSTR_ToLong(digits) : 0;
  }
  // The text needs at least "YYYY-MM-DD": dashes at offsets 4 and 7 and digits in the three
  // fields. Anything shorter returns 0 before any field is read.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !all_digits(text.substr(0, 4)) ||
      !all_digits(text.substr(5, 2)) || !all_digits(text.substr(8, 2)))
    return 0;
  std::string_view clock = "00:00";
  // After the date must come a space or "T", then exactly five ("HH:MM") or eight ("HH:MM:SS")
  // characters. For example "YYYY-MM-DD 14:30" gives the clock "14:30". A bare date keeps "00:00",
  // midnight.
  if (text.size() > 10) {
    if (text[10] != ' ' && text[10] != 'T') return 0;
    clock = text.substr(11);
    if (clock.size() != 5 && clock.size() != 8) return 0;
  }
  // Year, month and day are passed as numbers, with the clock text and the user's zone, to
  // TZ_MakeTime. Its result is returned unchanged, and add() treats any value not above zero as a
  // failed parse.
  return TZ_MakeTime(static_cast<int>(MSTR_ToLong(text.substr(0, 4))), static_cast<int>(MSTR_ToLong(text.substr(5, 2))),
                     static_cast<int>(MSTR_ToLong(text.substr(8, 2))), clock, zone, 0);
}

// These codes are what NewEvent::repeat holds, and kWeek below uses the same ones: 4 daily, 3
// weekly, 2 monthly, 1 yearly. 0 marks an unknown name, which add() reports.
int repeat_rule(std::string_view name) {
  if (name == "yearly") return 1;
  if (name == "monthly") return 2;
  if (name == "weekly") return 3;
  if (name == "daily") return 4;
  return 0;
}

// Every option is checked before the calendar is opened, so a bad option fails without writing
// anything.
int add(Args args) {
  // Every option of add takes a value and add has no flags, so any other "--name" makes parse fail
  // with kUsage.
  static constexpr std::string_view kValues[] = {"--calendar", "--start",  "--end",    "--summary", "--location",
                                                 "--from",     "--to",     "--status", "--repeat",  "--interval",
                                                 "--until"};
  Parsed p;
  if (!parse(args, kValues, {}, p)) return kUsage;
  // Exactly one USER and all three of --start, --end and --summary are required; otherwise the
  // usage text is printed with exit 2.
  if (p.positional.size() != 1 || !p.option("--start") || !p.option("--end") || !p.option("--summary"))
    return usage(kHelp);
  std::string user;
  // The name is normalized into the stored account id, and the account must exist. Either failure
  // reports the name as it was typed.
  if (MUSER_IDNormalize(p.positional[0], "", user) != 0 || !user_exist(user))
    return fail("no such user: " + std::string(p.positional[0]));
  const std::string_view name = p.option("--calendar").value_or("default");
  if (name != "default" && name != "booked") return fail("--calendar is default or booked");
  const std::string zone = user_zone(user);

  calendar::NewEvent e;
  // Both times are parsed on the user's zone before either is checked, so --start is reported
  // first when both are bad.
  e.start = parse_time(*p.option("--start"), zone);
  e.end = parse_time(*p.option("--end"), zone);
  if (e.start <= 0) return fail("--start: not a time: " + std::string(*p.option("--start")));
  if (e.end <= 0) return fail("--end: not a time: " + std::string(*p.option("--end")));
  e.summary = std::string(*p.option("--summary"));
  e.location = std::string(p.option("--location").value_or(""));
  e.from = std::string(p.option("--from").value_or(""));
  e.to = std::string(p.option("--to").value_or(""));
  e.status = std::string(p.option("--status").value_or(""));
  // An empty status is allowed, which is the case for events without --status. Any other value
  // must be one of the four codes.
  if (!e.status.empty() && e.status != "BNC" && e.status != "BAC" && e.status != "BRJ" && e.status != "BDE")
    return fail("--status is BNC, BAC, BRJ or BDE");
  // With --repeat the interval defaults to 1. --interval must be all digits and at most three
  // characters long. --until is parsed the same way as --start.
  if (auto r = p.option("--repeat")) {
    e.repeat = repeat_rule(*r);
    if (e.repeat == 0) return fail("--repeat is daily, weekly, monthly or yearly");
    e.interval = 1;
    if (auto n = p.option("--interval")) {
      if (!all_digits(*n) || n->size() > 3) return fail("--interval needs a number from 1 to 255");
      e.interval = static_cast<int>(MSTR_ToLong(*n));
    }
    if (auto u = p.option("--until")) {
      e.until = parse_time(*u, zone);
      if (e.until <= 0) return fail("--until: not a time: " + std::string(*u));
    }
  } else if (p.option("--interval") || p.option("--until")) {
    return fail("--interval and --until go with --repeat");
  }

  // CAL_Open may return no handle, and that is tested before use. calendar::add_event writes the
  // event and fills in its id.
  const auto handle = CAL_Open(user, name);
  if (!handle) return fail("cannot open the calendar " + std::string(name) + " of " + user);
  std::string id;
  if (const platform::Status s = calendar::add_event(*handle, e, &id); !s.ok()) return fail(s.context());
  // The output is two "key=value" lines. The file is the year file chosen by year_of of the
  // event's start.
  std::printf("id=%s\nfile=%s\n", id.c_str(), calendar::year_file_path(*handle, calendar::year_of(e.start)).c_str());
  return kOk;
}

// ---------------------------------------------------------------- demo-seed

struct DemoEvent {
  // 0 is today, 1 is tomorrow, and so on. The value is multiplied by 86400 in at().
  int day;  // from today
  std::string_view start;
  std::string_view end;
  std::string_view summary;
  std::string_view location;
  // A code as returned by repeat_rule; 0 means the event does not repeat.
  int repeat = 0;
  // The until time is taken at 23:59 of that day.
  int until_days = 0;  // a repeating event's last day, from today; 0: none
};

// Field order is day, start, end, summary, location, repeat, until_days. The stand-up repeats
// daily (4) up to day 13, the review weekly (3), the planning monthly (2) and the birthday yearly
// (1). The rest happen once.
constexpr DemoEvent kWeek[] = {
    {0, "09:30", "09:45", "Team stand-up", "Room 2", 4, 13},
    {0, "12:30", "13:30", "Lunch with Carol", "Caf\xc3\xa9 Nord"},
    {1, "15:00", "16:00", "Dentist", "Dr. Weiss, Hauptstra\xc3\x9f" "e 4"},
    {2, "10:00", "11:30", "Project review", "Room 1", 3},
    {3, "19:00", "22:00", "Concert: Brahms & Dvo\xc5\x99\xc3\xa1k", "<City Hall>"},
    {4, "14:00", "15:00", "Quarterly planning", "Board room", 2},
    {5, "08:00", "09:00", "Mum's birthday", "", 1},
    {6, "07:10", "09:45", "Flight to Lisbon", "Terminal 2"},
};

struct DemoBooking {
  int day;
  std::string_view start;
  std::string_view end;
  std::string_view summary;
  std::string_view other;  // the other party's address
  // When made is true, from is the user and to is other; otherwise the two are swapped (see
  // week()).
  bool made;               // made by the user (else made to the user)
  std::string_view status;
};

// Three bookings are made by the user and three to the user, and together they use all four status
// codes.
constexpr DemoBooking kBookings[] = {
    {1, "10:00", "11:00", "Meeting room Oak", "room-oak@example.org", true, "BAC"},
    {2, "14:00", "15:00", "Projector", "av-desk@example.org", true, "BNC"},
    {4, "09:00", "12:00", "Company car", "fleet@example.org", true, "BRJ"},
    {0, "16:00", "16:30", "1:1 with Alice", "alice@example.org", false, "BNC"},
    {3, "11:00", "12:00", "Design review", "bob@example.net", false, "BAC"},
    {5, "13:00", "14:00", "Interview panel", "carol@example.com", false, "BDE"},
};

// Only the HH and MM of the clock are read. For example, day 2 at "10:00" gives midnight + 172800
// + 36000 seconds.
int64_t at(int64_t midnight, int day, std::string_view clock) {
  return midnight + int64_t{day} * 86400 + MSTR_ToLong(clock.substr(0, 2)) * 3600 + MSTR_ToLong(clock.substr(3, 2)) * 60;
}

// A week of events and bookings from today.
void week(int64_t midnight, const std::string& address, std::vector<calendar::NewEvent>& events,
          std::vector<calendar::NewEvent>& bookings) {
  for (const auto& d : kWeek) {
    calendar::NewEvent e;
    e.start = at(midnight, d.day, d.start);
    e.end = at(midnight, d.day, d.end);
    e.summary = d.summary;
    e.location = d.location;
    // Repeating entries always get interval 1. The end is set only when until_days is nonzero.
    if (d.repeat) {
      e.repeat = d.repeat;
      e.interval = 1;
      if (d.until_days) e.until = at(midnight, d.until_days, "23:59");
    }
    events.push_back(e);
  }
  for (const auto& b : kBookings) {
    calendar::NewEvent e;
    e.start = at(midnight, b.day, b.start);
    e.end = at(midnight, b.day, b.end);
    e.summary = b.summary;
    e.from = b.made ? address : std::string(b.other);
    e.to = b.made ? std::string(b.other) : address;
    e.status = b.status;
    // Every booking gets icon_type 1, while the plain events leave it unset.
    e.icon_type = 1;
    bookings.push_back(e);
  }
}

// The benchmark account's: the demonstration week, and two years of
// working life (last year and this one): an appointment each working day
// and a booking every fourth.
void busy_years(int64_t midnight, const std::string& zone, const std::string& address,
                std::vector<calendar::NewEvent>& events, std::vector<calendar::NewEvent>& bookings) {
  // Titles are chosen by (n*7)%10 and rooms by n%5, where n counts working days from the first
  // day.
  static constexpr std::string_view kTitles[] = {"Customer call", "Budget review",   "1:1",           "Interview",
                                                 "Sprint planning", "Vendor meeting", "Training",      "Workshop",
                                                 "Site visit",   "Architecture review"};
  static constexpr std::string_view kRooms[] = {"Room 1", "Room 2", "Board room", "Online", ""};
  struct tm today {};
  TZ_Localize(today, midnight, zone);
  // The range runs back tm_yday + 365 days and forward 365 - tm_yday days. For example, yday 100
  // gives first = midnight - 465 days and last = midnight + 265 days, 730 days in all.
  const int64_t first = midnight - int64_t{today.tm_yday + 365} * 86400;
  const int64_t last = midnight + int64_t{365 - today.tm_yday} * 86400;
  uint32_t n = 0;
  for (int64_t day = first; day < last; day += 86400) {
    struct tm t {};
    TZ_Localize(t, day, zone);
    // Days whose local weekday is Sunday (0) or Saturday (6) are skipped and do not advance n.
    if (t.tm_wday == 0 || t.tm_wday == 6) continue;
    calendar::NewEvent e;
    // Example for n=5: the event starts 9+5=14 hours plus 15 minutes into the day and lasts an
    // hour. Its title is kTitles[35%10] with " #6", and its room is kRooms[0].
    e.start = day + (9 + n % 8) * 3600 + (n % 4) * 900;
    e.end = e.start + 3600;
    e.summary = std::string(kTitles[(n * 7) % std::size(kTitles)]) + " #" + std::to_string(n + 1);
    e.location = kRooms[n % std::size(kRooms)];
    events.push_back(e);
    // Every fourth working day also gets a booking, copied from the appointment without its
    // location. When n%8 is nonzero the user books a room address chosen by n%3; otherwise a team
    // address chosen by n%9 books the user. The status is BNC when n%3 is 0, else BAC.
    if (n % 4 == 0) {
      calendar::NewEvent b = e;
      b.location.clear();
      b.icon_type = 1;
      b.from = n % 8 ? address : "team" + std::to_string(n % 9) + "@example.org";
      b.to = n % 8 ? "room" + std::to_string(n % 3) + "@example.org" : address;
      b.status = n % 3 ? "BAC" : "BNC";
      bookings.push_back(b);
    }
    ++n;
  }
}

}  // namespace

int cmd_calendar(Args args) {
  // No arguments prints usage (exit 2), and --help or -h prints help (exit 0). The only
  // sub-command is add; anything else prints usage.
  if (wants_help(args) || args.empty()) return args.empty() ? usage(kHelp) : help(kHelp);
  if (args[0] == "add") return add(args.subspan(1));
  return usage(kHelp);
}

// Both lists are built first. Then "default" receives the events and "booked" the bookings.
// `added` is increased by the size of each list written and is never reset here. The function
// returns kOk even when both calendars were skipped.
int seed_demo_calendar(const std::string& user, const std::string& address, bool large, long& added) {
  const std::string zone = user_zone(user);
  // Every demonstration time is an offset from this value, the .from that days_from_today gives
  // for now on the user's zone.
  const int64_t midnight = calendar::days_from_today(static_cast<int64_t>(std::time(nullptr)), zone, 1).from;
  std::vector<calendar::NewEvent> events;
  std::vector<calendar::NewEvent> bookings;
  week(midnight, address, events, bookings);
  if (large) busy_years(midnight, zone, address, events, bookings);
  // A calendar that has events is left as it is.
  for (const auto& [name, list] : {std::pair{"default", &events}, std::pair{"booked", &bookings}}) {
    const auto handle = CAL_Open(user, name);
    if (!handle) return fail("cannot open the calendar " + std::string(name) + " of " + user);
    if (!calendar::calendar_empty(*handle)) continue;
    if (const platform::Status s = calendar::add_events(*handle, *list); !s.ok()) return fail(s.context());
    added += static_cast<long>(list->size());
  }
  return kOk;
}

}  // namespace admin
