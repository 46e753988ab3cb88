#include "calendar/calendar.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <span>

#include "calendar/digest.h"
#include "calendar/tz.h"
#include "civil.h"
#include "platform/files.h"
#include "platform/kept.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/users.h"

namespace calendar {
namespace {

using civil::kDay;

// The latest moment the store works with (9999-12-31 23:59:59 UTC).
constexpr int64_t kLastMoment = 253402300799;
// A year file is read up to this many records.
constexpr size_t kMaxYearRecords = 131072;
// The calendars' digests: "/webmail/tmp/calendar".
constexpr std::string_view kDigestStore = "calendar";
DigestUse g_digest_use = DigestUse::kOn;

// A text cut to at most `max` bytes, not inside a UTF-8 sequence.
std::string_view cut(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// What decides the occurrences of an event.
struct EventKey {
  int64_t start = 0;
  int64_t end = 0;  // 0: none
  bool repeats = false;
  CalendarRule rule;
};

template <class Layout, size_t N>
EventKey key_fields(be::View<N> rec) {
  EventKey k;
  k.start = stored_time(be::get<typename Layout::Start>(rec));
  k.end = stored_time(be::get<typename Layout::End>(rec));
  k.repeats = be::get<typename Layout::Repeats>(rec) != 0;
  if (k.repeats) {
    k.rule.type = be::get<typename Layout::RuleType>(rec);
    k.rule.interval = be::get<typename Layout::Interval>(rec);
    k.rule.until = stored_time(be::get<typename Layout::Until>(rec));
  }
  return k;
}
EventKey key_of(EventView rec) { return key_fields<Event>(rec); }
EventKey key_of(KeyView key) { return key_fields<DigestKey>(key); }

// The first occurrence of the event in [from, to], none when it has none
// there; for a repeating event the rule's `next` is left at it.
std::optional<int64_t> first_occurrence(EventKey& key, int64_t from, int64_t to, int64_t zone_seconds) {
  if (!key.repeats) {
    if (key.start < from || key.start > to) return std::nullopt;
    return key.start;
  }
  int64_t t = key.start;
  if (t < from) {
    if (t < 1 || CAL_NextOccurrence(from, key.rule, key.start, zone_seconds) != 0) return std::nullopt;
    t = key.rule.next;
  }
  if (t > to) return std::nullopt;
  return t;
}

// Occurrences in order: by start, then by the order of their records.
constexpr auto occurrence_before = [](const Occurrence& a, const Occurrence& b) {
  return a.start != b.start ? a.start < b.start : a.record < b.record;
};

struct Keyed {
  uint64_t key;
  uint32_t index;
};

// Sorts by key, least significant 11 bits first; digits that are the same
// in every key (the high ones, mostly) cost no pass.
void radix_sort(std::vector<Keyed>& items) {
  constexpr unsigned kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  uint64_t differ = 0;
  for (const Keyed& k : items) differ |= k.key ^ items.front().key;
  std::vector<Keyed> other(items.size());
  std::vector<uint32_t> count(kBuckets);
  for (unsigned shift = 0; shift < 64; shift += kBits) {
    if (((differ >> shift) & (kBuckets - 1)) == 0) continue;
    std::fill(count.begin(), count.end(), 0);
    for (const Keyed& k : items) ++count[(k.key >> shift) & (kBuckets - 1)];
    uint32_t sum = 0;
    for (uint32_t& c : count) {
      const uint32_t n = c;
      c = sum;
      sum += n;
    }
    for (const Keyed& k : items) other[count[(k.key >> shift) & (kBuckets - 1)]++] = k;
    items.swap(other);
  }
}

// "<year>.abc" with a year of four digits; 0 for any other name.
int year_of_file_name(const char* name) {
  const std::string_view n(name);
  if (n.size() != 8 || n.substr(4) != ".abc") return 0;
  int year = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (n[i] < '0' || n[i] > '9') return 0;
    year = year * 10 + (n[i] - '0');
  }
  return year;
}

// The years from kFirstYear to `last` that have a year file, rising.
std::vector<int> year_files(const std::string& dir, int last) {
  std::vector<int> years;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return years;
  while (const dirent* e = ::readdir(d)) {
    const int y = year_of_file_name(e->d_name);
    if (y >= kFirstYear && y <= last) years.push_back(y);
  }
  ::closedir(d);
  std::sort(years.begin(), years.end());
  return years;
}

// A digest made while the year files are read whole; `ok` stays true only
// while every file read was settled and read without an error.
struct DigestMaker {
  Digest digest;
  bool ok = false;
};

// Reads a year file (at most kMaxYearRecords records, and the whole
// records it holds) piece by piece into `buffer`, the header with the first
// piece, and gathers the occurrences of each piece while it is still in the
// processor's cache. With a maker, also adds the file's keys to its digest.
// Returns the number of occurrences; -1 when the file cannot be read.
long gather_year_file(const std::string& path, Gatherer& gatherer, int64_t zone_seconds, std::span<char> buffer,
                      int year, DigestMaker* maker) {
  if (maker != nullptr && !maker->ok) maker = nullptr;
  const auto fail = [maker] {
    if (maker != nullptr) maker->ok = false;
    return -1L;
  };
  if (buffer.size() < YearHeader::kSize + Event::kSize) return fail();
  // Not blocking on a pipe of that name; a directory fails to read.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail();
  DigestFile file;
  if (maker != nullptr) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (g_digest_use != DigestUse::kAlways && !platform::settled(st))) {
      maker->ok = false;
      maker = nullptr;
    } else {
      file.year = year;
      file.file = platform::file_identity(st);
      file.first = maker->digest.key_count();
    }
  }
  const size_t per_piece = (buffer.size() - YearHeader::kSize) / Event::kSize;
  size_t got = 0;
  off_t at = 0;
  // One read of up to `want` bytes into the buffer after `keep` bytes
  // carried over; false on an error.
  auto read_piece = [&](size_t keep, size_t want) {
    got = keep;
    while (got < keep + want) {
      const ssize_t n = ::pread(fd.get(), buffer.data() + got, keep + want - got, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      got += static_cast<size_t>(n);
      at += n;
    }
    return true;
  };
  if (!read_piece(0, YearHeader::kSize + per_piece * Event::kSize)) return fail();
  size_t left = got < YearHeader::kSize
                    ? 0
                    : year_file_records(std::string_view(buffer.data(), YearHeader::kSize),
                                        YearHeader::kSize + static_cast<uint64_t>(kMaxYearRecords) * Event::kSize);
  gatherer.reserve(left);
  size_t offset = YearHeader::kSize;
  long added = 0;
  while (left > 0) {
    const size_t n = std::min(left, (got - offset) / Event::kSize);
    const std::string_view records(buffer.data() + offset, n * Event::kSize);
    added += static_cast<long>(gatherer.add_records(records, zone_seconds));
    if (maker != nullptr)
      for (size_t i = 0; i < n; ++i) append_key(maker->digest.keys, *be::view<Event::kSize>(records, i * Event::kSize));
    left -= n;
    // The end of the file, or what the header promised.
    if (left == 0 || got < offset + per_piece * Event::kSize) break;
    const size_t keep = got - offset - n * Event::kSize;  // a part of a record
    std::memmove(buffer.data(), buffer.data() + offset + n * Event::kSize, keep);
    offset = 0;
    if (!read_piece(keep, std::min(left, per_piece) * Event::kSize - keep)) return fail();
    if (got < Event::kSize) break;
  }
  if (maker != nullptr) {
    file.records = maker->digest.key_count() - file.first;
    maker->digest.years.push_back(file);
  }
  return added;
}

Stamp dir_stamp(const struct stat& st) {
  Stamp s = platform::file_identity(st);
  s.size = 0;  // a directory's size is not kept
  return s;
}

std::string year_path(const CalendarHandle& handle, int year) {
  return handle.dir + "/" + std::to_string(year) + ".abc";
}

// Gathers the occurrences by the calendar's digest: reads only the records
// that have one, in runs of at most `per_piece` records (a few records
// between two of them are read through). False, with the gatherer spoiled, when there is no digest or
// it is not of the directory and the year files as they are.
bool gather_from_digest(const CalendarHandle& handle, int last, const struct stat& dir_st, Gatherer& gatherer,
                        size_t per_piece) {
  std::string data;
  if (!platform::read_kept(platform::kept_path(kDigestStore, handle.dir), data, DigestHeader::kSize, kMaxDigestBytes))
    return false;
  Digest digest;
  if (!decode_digest(std::move(data), handle.dir, digest) || digest.dir != dir_stamp(dir_st) || digest.last_year < last)
    return false;
  constexpr size_t kReadThrough = 6;  // records between two wanted ones read rather than skipped
  if (per_piece == 0) return false;
  std::vector<uint32_t> wanted;
  std::string buffer;  // as long as the longest run read
  for (const DigestFile& f : digest.years) {
    if (f.year > last) break;
    wanted.clear();
    const int64_t from = gatherer.from();
    const int64_t to = gatherer.to();
    for (size_t i = 0; i < f.records; ++i) {
      const KeyView k = digest.key(f.first + i);
      if (be::get<DigestKey::Repeats>(k) == 0) {
        // Most records: one occurrence, at the start.
        const int64_t start = stored_time(be::get<DigestKey::Start>(k));
        if (start >= from && start <= to) wanted.push_back(static_cast<uint32_t>(i));
        continue;
      }
      EventKey key = key_of(k);
      if (first_occurrence(key, from, to, handle.zone_seconds)) wanted.push_back(static_cast<uint32_t>(i));
    }
    // Every year file of the range must be as it was: a file with records
    // to read is checked once open.
    const std::string path = year_path(handle, f.year);
    struct stat st {};
    if (wanted.empty()) {
      if (::stat(path.c_str(), &st) != 0 || platform::file_identity(st) != f.file) return false;
      continue;
    }
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || platform::file_identity(st) != f.file) return false;
    gatherer.reserve(wanted.size());
    for (size_t k = 0; k < wanted.size();) {
      const size_t begin = wanted[k];
      size_t end = begin + 1;
      for (++k; k < wanted.size() && wanted[k] - end <= kReadThrough && wanted[k] + 1 - begin <= per_piece; ++k)
        end = wanted[k] + 1;
      const size_t bytes = (end - begin) * Event::kSize;
      if (buffer.size() < bytes) buffer.resize(bytes);
      if (!platform::pread_full(fd.get(), buffer.data(), bytes,
                                static_cast<off_t>(YearHeader::kSize + begin * Event::kSize)))
        return false;
      gatherer.add_records(std::string_view(buffer.data(), bytes), handle.zone_seconds);
    }
  }
  return true;
}

}  // namespace

size_t year_file_records(std::string_view data) { return year_file_records(data, data.size()); }

size_t year_file_records(std::string_view header, uint64_t file_size) {
  const auto h = be::view<YearHeader::kSize>(header, 0);
  if (!h || file_size < YearHeader::kSize) return 0;
  const size_t groups = be::get<YearHeader::Groups>(*h);
  const size_t records = be::get<YearHeader::Records>(*h);
  if (groups == 0 || records == 0) return 0;
  const uint64_t whole = (file_size - YearHeader::kSize) / Event::kSize;
  return static_cast<size_t>(std::min<uint64_t>({records, whole, kMaxYearRecords}));
}

EventView year_file_record(std::string_view data, size_t index) {
  return *be::view<Event::kSize>(data, YearHeader::kSize + index * Event::kSize);
}

uint32_t count_groups(std::string_view data, size_t records) {
  uint32_t groups = 0;
  std::string_view previous;
  for (size_t i = 0; i < records; ++i) {
    const std::string_view key = be::text<Event::EventId>(year_file_record(data, i)).substr(0, kGroupKey);
    if (i == 0 || key != previous) ++groups;
    previous = key;
  }
  return groups;
}

DayRange days_from_today(int64_t now, std::string_view zone, long days) {
  days = std::clamp(days, 1L, 366L);
  struct tm today {};
  TZ_Localize(today, now, zone);
  const int64_t from = TZ_MakeTime(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday, "00:00:00", zone, 0);
  return DayRange{from, from + days * kDay - 1};
}

void Gatherer::keep_earliest() {
  std::nth_element(found_.begin(), found_.begin() + static_cast<long>(limit_ - 1), found_.end(), occurrence_before);
  to_ = found_[limit_ - 1].start;
  found_.resize(limit_);
  truncated_ = true;
  // Only the records that still have an occurrence stay, in their order.
  std::vector<char> used(records_.size(), 0);
  for (const Occurrence& o : found_) used[o.record] = 1;
  std::vector<uint32_t> number(records_.size(), 0);
  uint32_t kept = 0;
  for (size_t i = 0; i < records_.size(); ++i) {
    if (!used[i]) continue;
    number[i] = kept;
    if (kept != i) records_[kept] = records_[i];
    ++kept;
  }
  last_kept_ = !used.empty() && used.back();
  records_.shrink(kept);
  for (Occurrence& o : found_) o.record = number[o.record];
  ++compactions_;
}

size_t Gatherer::add_year_file(std::string_view data, int64_t zone_seconds) {
  const size_t records = year_file_records(data);
  if (records == 0) return 0;
  reserve(records);
  return add_records(data.substr(YearHeader::kSize, records * Event::kSize), zone_seconds);
}

size_t Gatherer::add_records(std::string_view data, int64_t zone_seconds) {
  size_t added = 0;
  const size_t records = data.size() / Event::kSize;
  for (size_t i = 0; i < records; ++i) {
    const EventView rec = *be::view<Event::kSize>(data, i * Event::kSize);
    EventKey key = key_of(rec);
    const std::optional<int64_t> first = first_occurrence(key, from_, to_, zone_seconds);
    if (!first) continue;
    if (!key.repeats) {
      add(Occurrence{key.start, key.end, static_cast<uint32_t>(records_.add(rec))});
      ++added;
      continue;
    }
    // Every occurrence keeps the event's length; an event without an end
    // has none in any of them.
    const int64_t length = key.end != 0 ? key.end - key.start : 0;
    int64_t t = *first;
    // The record is copied at its first occurrence. When the earliest were
    // kept meanwhile, it is the last record kept, or gone.
    uint32_t number = 0;
    bool copied = false;
    unsigned seen = compactions_;
    while (t <= to_) {
      if (copied && seen != compactions_) copied = last_kept_, number = static_cast<uint32_t>(records_.size() - 1);
      if (!copied) number = static_cast<uint32_t>(records_.add(rec)), copied = true;
      seen = compactions_;
      add(Occurrence{t, key.end != 0 ? t + length : 0, number});
      ++added;
      if (CAL_NextOccurrence(t + 1, key.rule, key.start, zone_seconds) != 0) break;
      t = key.rule.next;
    }
  }
  return added;
}

std::vector<Occurrence> Gatherer::finish() {
  // Sorted by one integer key: the start after `from` above the record's
  // number, in as few bits as they need (always, but for ranges of many
  // decades).
  const auto record_bits = static_cast<unsigned>(std::bit_width(records_.size()));
  const auto span = static_cast<uint64_t>(to_ - from_);
  if (to_ >= from_ && std::bit_width(span) + record_bits <= 64) {
    std::vector<Keyed> keys(found_.size());
    for (size_t i = 0; i < found_.size(); ++i)
      keys[i] = Keyed{(static_cast<uint64_t>(found_[i].start - from_) << record_bits) | found_[i].record,
                      static_cast<uint32_t>(i)};
    // A few are sorted directly; many by their digits.
    if (keys.size() < 1024)
      std::sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    else
      radix_sort(keys);
    std::vector<Occurrence> sorted;
    sorted.reserve(std::min(keys.size(), limit_));
    for (const Keyed& k : keys) {
      if (sorted.size() == limit_) break;
      sorted.push_back(found_[k.index]);
    }
    if (found_.size() > limit_) truncated_ = true;
    return sorted;
  }
  std::sort(found_.begin(), found_.end(), occurrence_before);
  if (found_.size() > limit_) {
    found_.resize(limit_);
    truncated_ = true;
  }
  return std::move(found_);
}

}  // namespace calendar

using calendar::Event;
namespace be = platform::be;
namespace civil = calendar::civil;

uint16_t CalendarEntry::first_word() const { return be::get<Event::FirstWord>(record_); }
std::string_view CalendarEntry::event_id() const { return calendar::cut(be::text<Event::EventId>(record_), 20); }
std::string_view CalendarEntry::summary() const { return calendar::cut(be::text<Event::Summary>(record_), 63); }
std::string_view CalendarEntry::from() const { return be::text<Event::From>(record_); }
std::string_view CalendarEntry::to() const { return be::text<Event::To>(record_); }
std::string_view CalendarEntry::location() const { return calendar::cut(be::text<Event::Location>(record_), 63); }
std::string_view CalendarEntry::status() const { return calendar::cut(be::text<Event::Status>(record_), 24); }
uint16_t CalendarEntry::icon_type() const { return be::get<Event::IconType>(record_); }
bool CalendarEntry::flagged() const { return be::get<Event::FlagWord>(record_) != 0; }
bool CalendarEntry::whole_day() const { return be::get<Event::DayWord>(record_) == 86400; }
bool CalendarEntry::marked() const { return be::get<Event::FlagByte>(record_) != 0; }
bool CalendarEntry::repeats() const { return be::get<Event::Repeats>(record_) != 0; }
std::string_view CalendarEntry::short_text() const { return calendar::cut(be::text<Event::ShortText>(record_), 9); }
uint32_t CalendarEntry::day_word() const { return be::get<Event::DayWord>(record_); }

std::string calendar::calendar_dir(std::string_view user, std::string_view name) {
  if (name.empty()) name = "default";
  if (!platform::valid_name(name)) return {};
  const std::string home = user_home(user);
  return home.empty() ? std::string() : home + "/" + std::string(name);
}

std::vector<std::string> calendar::year_file_paths(const std::string& dir) {
  std::vector<std::string> paths;
  for (const int year : year_files(dir, 9999)) paths.push_back(dir + "/" + std::to_string(year) + ".abc");
  return paths;
}

std::unique_ptr<CalendarHandle> CAL_Open(std::string_view user, std::string_view name) {
  if (name.empty()) name = "default";
  if (!platform::valid_name(name)) return nullptr;
  std::string home = user_home(user);
  if (home.empty() || !user_exist(user)) return nullptr;
  auto handle = std::make_unique<CalendarHandle>();
  handle->base_dir = platform::resolve_path("/webmail/usr");
  handle->user_id = std::string(user);
  handle->dir = home + "/" + std::string(name);
  handle->home = std::move(home);
  handle->log_path = handle->dir + "/lastrun.log";
  // A calendar that was never used has no directory yet; a failure here
  // leaves a calendar without events.
  if (::mkdir(handle->dir.c_str(), 0711) == 0) {
    (void)::chmod(handle->dir.c_str(), 0711);  // whatever the umask; a failure leaves it stricter
  } else if (errno != EEXIST) {
    LOG_FileLine("/webmail/log/error.log", "calendar: cannot create %s", handle->dir.c_str());
  }
  return handle;
}

std::unique_ptr<CalendarBlock> CAL_RangeGet(const CalendarHandle& handle, int64_t from, int64_t to) {
  if (to != 0 && from >= to) return nullptr;
  // Year files are named by the year of their events; reading up to a day
  // past the range's end also finds a file named in a zone east of UTC.
  int last = calendar::kOpenLastYear;
  if (to == 0) {
    to = calendar::kOpenTo;
  } else {
    to = std::min(to, calendar::kLastMoment);
    last = static_cast<int>(
        std::min<int64_t>(9999, civil::date_from_days(civil::floor_div(to + civil::kDay, civil::kDay)).year));
  }
  if (from == 0) from = calendar::kOpenFrom;
  from = std::max<int64_t>(from, 1);
  if (from > to) return nullptr;

  calendar::Gatherer gatherer(from, to);
  // Files are read in pieces of this many records: a small buffer, as a
  // fresh page costs about what a further read does.
  constexpr size_t kPieceRecords = 28;
  // The digest when it is of the files as they are; else every year file,
  // read whole, and a new digest of them.
  struct stat dir_st {};
  const bool digests = calendar::g_digest_use != calendar::DigestUse::kOff &&
                       ::stat(handle.dir.c_str(), &dir_st) == 0 && S_ISDIR(dir_st.st_mode);
  if (!digests || !calendar::gather_from_digest(handle, last, dir_st, gatherer, kPieceRecords)) {
    gatherer = calendar::Gatherer(from, to);
    // One buffer for every piece of every file, its pages mapped in one call.
    constexpr size_t kPiece = calendar::YearHeader::kSize + kPieceRecords * Event::kSize;
    const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
    const std::span<char> piece(buffer.get(), kPiece);
    platform::prefault(piece.data(), piece.size());
    calendar::DigestMaker maker;
    maker.ok = digests && (calendar::g_digest_use == calendar::DigestUse::kAlways || platform::settled(dir_st));
    maker.digest.dir = calendar::dir_stamp(dir_st);
    maker.digest.last_year = last;
    for (const int year : calendar::year_files(handle.dir, last))
      calendar::gather_year_file(calendar::year_path(handle, year), gatherer, handle.zone_seconds, piece, year, &maker);
    if (maker.ok) {
      const std::string data = calendar::encode_digest(handle.dir, maker.digest);
      if (data.size() <= calendar::kMaxDigestBytes)
        (void)platform::write_kept(calendar::kDigestStore, platform::kept_path(calendar::kDigestStore, handle.dir), data);
    }
  }
  std::vector<calendar::Occurrence> found = gatherer.finish();
  if (found.empty()) return nullptr;
  if (gatherer.truncated())
    LOG_FileLine("/webmail/log/error.log", "calendar: %s of %s holds more than %zu occurrences in range; the earliest kept",
                 handle.dir.c_str(), handle.user_id.c_str(), calendar::kMaxEntries);
  calendar::RecordStore records = std::move(gatherer.records());
  std::vector<CalendarEntry> entries;
  entries.reserve(found.size());
  for (const auto& o : found)
    entries.emplace_back(calendar::EventView(records[o.record]), o.start, o.end);
  return std::make_unique<CalendarBlock>(std::move(records), std::move(entries), gatherer.truncated());
}

void calendar::set_digest_use(DigestUse use) { g_digest_use = use; }

int CAL_DefaultRangeGet(int64_t from, int64_t to, std::string_view user, std::unique_ptr<CalendarBlock>& entries,
                        int64_t zone_seconds) {
  entries.reset();
  const auto handle = CAL_Open(user, "default");
  if (!handle) return -1;
  handle->zone_seconds = zone_seconds;
  entries = CAL_RangeGet(*handle, from, to);
  return entries ? static_cast<int>(entries->count()) : 0;
}

int CAL_NextOccurrence(int64_t after, CalendarRule& rule, int64_t base, int64_t zone_seconds) {
  using civil::floor_div;
  using civil::kDay;
  if (rule.interval <= 0 || rule.type < 1 || rule.type > 4) return -1;
  if (after > calendar::kLastMoment || base > calendar::kLastMoment || base < -calendar::kLastMoment) return -1;
  const int64_t interval = rule.interval;
  int64_t n = base;
  if (base < after) {
    if (rule.type == 4 || rule.type == 3) {
      const int64_t step = interval * (rule.type == 4 ? kDay : 7 * kDay);
      n = base + (after - base + step - 1) / step * step;
    } else {
      // Monthly and yearly: the base's day of the month (running over into
      // the next month where a month lacks it) at the base's time of day.
      const int64_t local = base + zone_seconds;
      const int64_t base_days = floor_div(local, kDay);
      const int64_t time_of_day = local - base_days * kDay;
      const civil::Date b = civil::date_from_days(base_days);
      const civil::Date a = civil::date_from_days(floor_div(after + zone_seconds, kDay));
      const bool monthly = rule.type == 2;
      const int64_t base_index = monthly ? b.year * 12 + (b.month - 1) : b.year;
      const int64_t after_index = monthly ? a.year * 12 + (a.month - 1) : a.year;
      auto occurrence = [&](int64_t k) {
        int64_t year = b.year;
        int month = b.month;
        if (monthly) {
          const int64_t m = base_index + k * interval;
          year = floor_div(m, 12);
          month = static_cast<int>(m - year * 12) + 1;
        } else {
          year += k * interval;
        }
        return (civil::days_from_date(year, month, 1) + b.day - 1) * kDay + time_of_day - zone_seconds;
      };
      int64_t k = std::max<int64_t>(1, floor_div(after_index - base_index, interval) - 1);
      while (k > 1 && occurrence(k - 1) >= after) --k;
      while (occurrence(k) < after) ++k;
      n = occurrence(k);
    }
  }
  if (n < 1 || n > calendar::kLastMoment || (rule.until > 0 && n > rule.until)) return -1;
  rule.next = n;
  return 0;
}
