// The calendar event store: a user's calendars ("default", the personal
// one, and "booked", the booking requests), each a directory of year files
// of fixed-size event records, and the range query over them, which
// expands repeating events into one entry per occurrence.
//
// Files: "<home>/<calendar>/<year>.abc", one per year from 1990 on, each
// an 8-byte header (group count, record count) followed by the records
// (calendar/year_file.h has the layout). docs/calendar.md describes the
// store.
//
// Monthly and yearly repeats fall on the same day of the month on the
// clock of a zone (CalendarHandle::zone_seconds, seconds east of UTC, 0
// for UTC), never on the host's own local time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/year_file.h"

struct CalendarHandle {
  std::string base_dir;  // "/webmail/usr", resolved
  std::string log_path;  // "<calendar directory>/lastrun.log" (not written)
  std::string user_id;
  std::string home;
  std::string dir;       // the calendar directory
  int64_t zone_seconds = 0;
};

// A repeat rule: type 1 yearly, 2 monthly, 3 weekly, 4 daily; the interval
// counts years, months, weeks or days; `until` is the last moment an
// occurrence may have (0 or less: no limit). CAL_NextOccurrence sets `next`.
struct CalendarRule {
  int type = 0;
  int interval = 0;
  int64_t until = 0;
  int64_t next = 0;
};

// One occurrence of an event as a range query gives it: the event record's
// fields (texts cut to the widths of a result entry) with the start and end
// of this occurrence. It points into the result block that holds it.
class CalendarEntry {
 public:
  CalendarEntry(calendar::EventView record, int64_t start, int64_t end) : record_(record), start_(start), end_(end) {}

  uint16_t first_word() const;
  std::string_view event_id() const;   // at most 20 bytes
  std::string_view summary() const;    // at most 63 bytes
  std::string_view from() const;       // booking sender
  std::string_view to() const;         // booking receiver
  std::string_view location() const;
  std::string_view status() const;     // at most 24 bytes ("BNC", "BAC", "BRJ", "BDE" for bookings)
  uint16_t icon_type() const;
  bool flagged() const;                // the record's flag word is not 0
  bool whole_day() const;              // the record's day word is 86400
  bool marked() const;                 // the record's flag byte is not 0
  bool repeats() const;
  std::string_view short_text() const;  // at most 9 bytes
  uint32_t day_word() const;
  int64_t start() const { return start_; }
  // 0 when the event has no end.
  int64_t end() const { return end_; }

 private:
  calendar::EventView record_;
  int64_t start_;
  int64_t end_;
};

namespace calendar {

// Copies of event records, in chunks that never move: a record keeps its
// place while more are added.
class RecordStore {
 public:
  size_t size() const { return size_; }
  EventBytes& operator[](size_t i) { return chunks_[i / kChunk][i % kChunk]; }
  const EventBytes& operator[](size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  // Adds a copy of the record; returns its number.
  size_t add(EventView record) {
    if (size_ == chunks_.size() * kChunk) chunks_.push_back(std::make_unique_for_overwrite<EventBytes[]>(kChunk));
    std::copy(record.begin(), record.end(), (*this)[size_].begin());
    return size_++;
  }
  // Keeps the first n.
  void shrink(size_t n) {
    size_ = std::min(n, size_);
    chunks_.resize((size_ + kChunk - 1) / kChunk);
  }

 private:
  static constexpr size_t kChunk = 16;  // 8.5 KB
  std::vector<std::unique_ptr<EventBytes[]>> chunks_;
  size_t size_ = 0;
};

}  // namespace calendar

// A range query's result: its entries sorted by start, rising (entries with
// the same start keep the order of their files and records). It holds a
// copy of each event record that has an entry.
class CalendarBlock {
 public:
  CalendarBlock(calendar::RecordStore records, std::vector<CalendarEntry> entries, bool truncated)
      : records_(std::move(records)), entries_(std::move(entries)), truncated_(truncated) {}
  CalendarBlock(const CalendarBlock&) = delete;
  CalendarBlock& operator=(const CalendarBlock&) = delete;

  size_t count() const { return entries_.size(); }
  const CalendarEntry& operator[](size_t i) const { return entries_[i]; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  // True when the range held more than calendar::kMaxEntries occurrences:
  // the block has the earliest kMaxEntries of them.
  bool truncated() const { return truncated_; }

 private:
  calendar::RecordStore records_;
  std::vector<CalendarEntry> entries_;
  bool truncated_;
};

namespace calendar {

// The most entries one range query gives.
inline constexpr size_t kMaxEntries = 100000;
// Query bounds: `from` 0 means kOpenFrom; `to` 0 means up to kOpenTo, the
// year files up to kOpenLastYear.
inline constexpr int64_t kOpenFrom = 630720000;
inline constexpr int64_t kOpenTo = 1892160000;
inline constexpr int kFirstYear = 1990;
inline constexpr int kOpenLastYear = 2030;

// The first and last second of `days` days (at least 1, at most 366)
// beginning at the midnight of `now`'s date on the zone's clock.
struct DayRange {
  int64_t from;
  int64_t to;
};
DayRange days_from_today(int64_t now, std::string_view zone, long days);

// One occurrence of a gathered record.
struct Occurrence {
  int64_t start;
  int64_t end;      // 0: none
  uint32_t record;  // among Gatherer::records()
};

// The occurrences in [from, to] (from at least 1) of records given in file
// order, one year file after the other, kept to the earliest `limit` when
// there are more. Each record that has an occurrence is copied, so the
// caller may read the files piece by piece into one buffer.
class Gatherer {
 public:
  Gatherer(int64_t from, int64_t to, size_t limit = kMaxEntries)
      : from_(from), to_(to), limit_(std::max<size_t>(limit, 1)) {}
  // Adds the records of a whole year file; a file that is too short for its
  // header's counts gives its whole records only. Returns the number of
  // occurrences added.
  size_t add_year_file(std::string_view data, int64_t zone_seconds);
  // Room for the occurrences of `records` more records (one each).
  void reserve(size_t records) { found_.reserve(std::min(found_.size() + records, 2 * limit_)); }
  // Adds whole records (the bytes of one or more, following the ones given
  // before). Returns the number of occurrences added.
  size_t add_records(std::string_view records, int64_t zone_seconds);
  // The occurrences gathered, sorted by start (then by the order their
  // records were given in).
  std::vector<Occurrence> finish();
  // The records the occurrences name.
  RecordStore& records() { return records_; }
  bool truncated() const { return truncated_; }
  // The earliest start taken, and the latest one still taken (lowered once
  // `limit` are gathered).
  int64_t from() const { return from_; }
  int64_t to() const { return to_; }

 private:
  void add(const Occurrence& o) {
    found_.push_back(o);
    if (found_.size() >= 2 * limit_) keep_earliest();
  }
  void keep_earliest();

  int64_t from_;
  int64_t to_;
  size_t limit_;
  bool truncated_ = false;
  std::vector<Occurrence> found_;
  RecordStore records_;
  unsigned compactions_ = 0;  // times keep_earliest ran
  bool last_kept_ = false;    // whether the last record had an occurrence left then
};

// How range queries use the calendars' digests (calendar/digest.h).
enum class DigestUse {
  kOn,      // the default: the digest of settled files is kept and used
  kOff,     // every query reads every year file, and no digest is kept
  kAlways,  // also the digest of files just changed (for tests that set
            // the files' times apart themselves)
};
void set_digest_use(DigestUse use);

// The directory of the user's calendar `name` ("default" when empty), as
// CAL_Open names it without making it; empty for an invalid name or a user
// without a home.
std::string calendar_dir(std::string_view user, std::string_view name);
// The paths of the year files in a calendar's directory, in the order of
// their years: a range query reads those of its years.
std::vector<std::string> year_file_paths(const std::string& dir);

}  // namespace calendar

// Opens the user's calendar `name` ("default" when empty), making its
// directory (mode 0711) when missing. None for an unknown or invalid user
// or an invalid calendar name.
std::unique_ptr<CalendarHandle> CAL_Open(std::string_view user, std::string_view name);
// Every occurrence in [from, to] of the calendar's events, in a block, or
// none when nothing falls in the range (or from >= to, to not 0). `from` 0
// means calendar::kOpenFrom, `to` 0 means "open" (calendar::kOpenTo). The
// year files read are those from 1990 to the year in which the range ends.
std::unique_ptr<CalendarBlock> CAL_RangeGet(const CalendarHandle& handle, int64_t from, int64_t to);
// Opens the user's "default" calendar (monthly and yearly repeats on the
// clock of `zone_seconds`) and queries it: the number of entries, with
// `entries` set; 0 when nothing falls in the range; -1 when the calendar
// cannot be opened.
int CAL_DefaultRangeGet(int64_t from, int64_t to, std::string_view user, std::unique_ptr<CalendarBlock>& entries,
                        int64_t zone_seconds = 0);
// The first occurrence at or after `after` of a series that began at
// `base`, on the clock of `zone_seconds`: sets rule.next and returns 0, or
// returns -1 when the series has ended (interval 0, a rule type outside 1-4,
// past `until`, or a moment beyond the year 9999).
int CAL_NextOccurrence(int64_t after, CalendarRule& rule, int64_t base, int64_t zone_seconds = 0);
