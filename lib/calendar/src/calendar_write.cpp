/*
 * Validates new calendar events, packs each into a fixed-size record and appends them to per-year
 * files in the calendar directory. add_events checks every event before touching any file, groups
 * event indexes by the year of their start, takes the directory's lock file, and then calls
 * add_to_year for each year. add_to_year reads the whole year file, checks its size against its
 * header, appends the records with fresh group keys and writes the file back in one piece. Keys
 * are returned in the caller's order. add_event wraps a single event, and calendar_empty looks for
 * any year file that holds records.
 */
#include "calendar/calendar_write.h"

#include <dirent.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <map>
#include <unordered_set>

#include "civil.h"
#include "platform/files.h"
#include "platform/session.h"

namespace calendar {
namespace {

// Every validation failure in check uses code 2, which keeps bad input apart from a damaged file
// (3) and a lock or write failure (1) below.
platform::Status refuse(std::string_view why) { return platform::Status::Error(2, why); }

// A text for a field of `width` bytes (at most width-1 and no zero byte).
template <class F>
bool fits_text(std::string_view text) {
  // The strict comparison keeps one byte of the field for a terminating zero, so a width of 64
  // admits at most 63 bytes. An embedded zero would cut the text short when it is read back.
  return text.size() < F::width && text.find('\0') == std::string_view::npos;
}

platform::Status check(const NewEvent& event) {
  // Times go into 32-bit unsigned fields, so a start must lie in 1..INT32_MAX. An end of 0 means
  // the event has no end.
  if (event.start < 1 || event.start > INT32_MAX) return refuse("the start is not a time the calendar can hold");
  if (event.end != 0 && (event.end < event.start || event.end > INT32_MAX))
    return refuse("the end is before the start or not a time the calendar can hold");
  if (!fits_text<Event::Summary>(event.summary)) return refuse("the summary is longer than 65 bytes");
  if (!fits_text<Event::Location>(event.location)) return refuse("the location is longer than 63 bytes");
  if (!fits_text<Event::From>(event.from) || !fits_text<Event::To>(event.to))
    return refuse("a booking address is longer than 63 bytes");
  if (!fits_text<Event::Status>(event.status)) return refuse("the status is longer than 29 bytes");
  // Repeat 0 means the event does not repeat. The values 1..4 are stored as a one-byte rule type.
  if (event.repeat < 0 || event.repeat > 4) return refuse("unknown repeat rule");
  if (event.repeat != 0 && (event.interval < 1 || event.interval > 255))
    return refuse("the repeat interval is not between 1 and 255");
  // An until of 0 on a repeating event means it repeats with no last date.
  if (event.repeat != 0 && event.until != 0 && (event.until < event.start || event.until > INT32_MAX))
    return refuse("the last repeat is before the start or not a time the calendar can hold");
  return platform::Status::Ok();
}

EventBytes make_record(const NewEvent& event, std::string_view id) {
  // Zero-initialised, so unset text fields and the repeat fields of a non-repeating event stay
  // zero.
  EventBytes rec{};
  be::put<Event::IconType>(rec, event.icon_type);
  be::put_text<Event::EventId>(rec, id);
  be::put_text<Event::Summary>(rec, event.summary);
  be::put_text<Event::From>(rec, event.from);
  be::put_text<Event::To>(rec, event.to);
  be::put_text<Event::Location>(rec, event.location);
  be::put_text<Event::Status>(rec, event.status);
  be::put<Event::Start>(rec, static_cast<uint32_t>(event.start));
  be::put<Event::End>(rec, static_cast<uint32_t>(event.end));
  // Repeats is set to 1 only here, which marks the record as repeating.
  if (event.repeat != 0) {
    be::put<Event::Repeats>(rec, 1);
    be::put<Event::RuleType>(rec, static_cast<uint8_t>(event.repeat));
    be::put<Event::Interval>(rec, static_cast<uint8_t>(event.interval));
    be::put<Event::Until>(rec, static_cast<uint32_t>(event.until));
  }
  return rec;
}

// A new group key: the time of the addition and random digits, not yet
// taken in the file.
std::string new_id(std::unordered_set<std::string>& taken) {
  // insert both tests the key and reserves it, so two events added in the same call can never
  // share a key. For a time of 123456789 the key starts with "0123456789", followed by at most 7
  // characters of random_hex(4).
  for (;;) {
    char id[32];
    std::snprintf(id, sizeof id, "%010lld%.7s", static_cast<long long>(std::time(nullptr)) % 10000000000LL,
                  platform::random_hex(4).c_str());
    if (taken.insert(id).second) return id;
  }
}

// Appends the events (indexes into `events`) to one year file.
platform::Status add_to_year(const std::string& path, std::span<const NewEvent> events,
                             const std::vector<size_t>& which, std::vector<std::string>& ids) {
  std::string data;
  // A read result of zero or less starts a new file with a zeroed header, which passes the checks
  // below as zero records and zero groups.
  if (MFILE_Read(path, data, 0) <= 0) data.assign(YearHeader::kSize, '\0');  // a new file
  const auto header = be::view<YearHeader::kSize>(data, 0);
  const size_t stored = header ? be::get<YearHeader::Records>(*header) : 0;
  const size_t groups = header ? be::get<YearHeader::Groups>(*header) : 0;
  // The file must be exactly a header plus Records whole records, and records and groups must be
  // zero together. For example, a header and 3 records with Records 2 is refused with code 3 and
  // nothing is written. Data shorter than a header gives no view and is refused as well.
  if (!header || (data.size() - YearHeader::kSize) / Event::kSize != stored ||
      (data.size() - YearHeader::kSize) % Event::kSize != 0 || (stored == 0) != (groups == 0))
    return platform::Status::Error(3, path + " is damaged (its size does not match its header); not changed");

  std::unordered_set<std::string> taken;
  // Gathers the first kGroupKey bytes of each stored event id, so that new keys avoid every group
  // already in the file.
  for (size_t i = 0; i < stored; ++i)
    taken.emplace(be::text<Event::EventId>(year_file_record(data, i)).substr(0, kGroupKey));
  data.reserve(data.size() + which.size() * Event::kSize);
  for (const size_t k : which) {
    // ids is indexed by position in events, so the keys line up with the caller's input even
    // though the work is done year by year.
    ids[k] = new_id(taken);
    const EventBytes rec = make_record(events[k], ids[k]);
    data.append(reinterpret_cast<const char*>(rec.data()), rec.size());
  }
  const size_t records = stored + which.size();
  be::Bytes<YearHeader::kSize> head{};
  // The group count is computed again by count_groups over all records, new ones included.
  be::put<YearHeader::Groups>(head, count_groups(data, records));
  be::put<YearHeader::Records>(head, static_cast<uint32_t>(records));
  data.replace(0, head.size(), reinterpret_cast<const char*>(head.data()), head.size());
  // The whole file is rewritten with mode 0600. A failure returns code 1.
  if (platform::write_file_atomic(path, data, 0600) != 0) return platform::Status::Error(1, "cannot write " + path);
  return platform::Status::Ok();
}

}  // namespace

int year_of(int64_t start) {
  // floor_div rounds toward minus infinity, and no zone offset is applied. For example, 86399
  // gives day 0, which is 1970.
  return static_cast<int>(civil::date_from_days(civil::floor_div(start, civil::kDay)).year);
}

std::string year_file_path(const CalendarHandle& calendar, int year) {
  // For example, year 1970 gives dir + "/1970.abc".
  return calendar.dir + "/" + std::to_string(year) + ".abc";
}

platform::Status add_events(const CalendarHandle& calendar, std::span<const NewEvent> events,
                            std::vector<std::string>* ids) {
  // std::map keeps the years in ascending order, so the files are written from the earliest year
  // on.
  std::map<int, std::vector<size_t>> by_year;
  for (size_t k = 0; k < events.size(); ++k) {
    // One invalid event rejects the whole batch before the lock is taken, so no file changes.
    if (platform::Status s = check(events[k]); !s.ok()) return s;
    by_year[year_of(events[k].start)].push_back(k);
  }
  // One writer at a time: each takes the calendar's lock file, reads a year
  // file, and renames its new version into place.
  std::string lock_content;
  long lock_length = 0;
  // The lock object lives until the function returns, so it covers every year file written below.
  platform::LockedFile lock(MFILE_LockRW(calendar.dir + "/.lock", lock_content, lock_length, 0));
  if (!lock.valid()) return platform::Status::Error(1, "cannot lock " + calendar.dir);
  std::vector<std::string> made(events.size());
  for (const auto& [year, which] : by_year)
    if (platform::Status s = add_to_year(year_file_path(calendar, year), events, which, made); !s.ok()) return s;
  if (ids) *ids = std::move(made);
  return platform::Status::Ok();
}

platform::Status add_event(const CalendarHandle& calendar, const NewEvent& event, std::string* id) {
  std::vector<std::string> ids;
  platform::Status s = add_events(calendar, std::span<const NewEvent>(&event, 1), &ids);
  // front() always exists here, because a successful add_events call for one event fills exactly
  // one key.
  if (s.ok() && id) *id = ids.front();
  return s;
}

bool calendar_empty(const CalendarHandle& calendar) {
  DIR* d = ::opendir(calendar.dir.c_str());
  // A directory that cannot be opened counts as empty.
  if (!d) return true;
  bool empty = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    // Only names ending in ".abc" with at least one character before the suffix are looked at.
    if (name.size() < 5 || name.substr(name.size() - 4) != ".abc") continue;
    std::string data;
    // A file that cannot be read is skipped. The first file that holds records ends the scan.
    if (MFILE_Read(calendar.dir + "/" + std::string(name), data, 0) >= 0 && year_file_records(data) > 0) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

}  // namespace calendar
