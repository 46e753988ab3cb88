// Calendar year files: the records of a whole file expanded over a range,
// with every repeat rule a record can hold.
//
// Input: four bytes choose the range, the zone and the entry limit; the rest
// is the year file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "calendar/calendar.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static constexpr int64_t kZones[] = {0, 9 * 3600, -10 * 3600, 45000, -12600};
  const int64_t from = calendar::kOpenFrom + int64_t{(data[0] << 8) | data[1]} * 43200;
  const int64_t to = from + int64_t{data[2] % 64 + 1} * 86400 - 1;
  const int64_t zone = kZones[data[3] % std::size(kZones)];
  const size_t limit = 1 + data[3] * 4;
  const std::string_view file(reinterpret_cast<const char*>(data) + 4, size - 4);

  const size_t records = calendar::year_file_records(file);
  check(records <= (file.size() < 8 ? 0 : (file.size() - 8) / calendar::Event::kSize));
  check(calendar::count_groups(file, records) <= records);

  calendar::Gatherer gatherer(from, to, limit);
  const size_t added = gatherer.add_year_file(file, zone);
  const auto found = gatherer.finish();
  const auto& recs = gatherer.records();
  check(found.size() <= limit);
  check(gatherer.truncated() ? added >= found.size() : added == found.size());
  check(recs.size() <= records);
  for (size_t i = 0; i < found.size(); ++i) {
    const calendar::Occurrence& o = found[i];
    check(o.start >= from && o.start <= to);
    check(i == 0 || found[i - 1].start < o.start || (found[i - 1].start == o.start && found[i - 1].record < o.record));
    check(o.record < recs.size());
    const calendar::EventView rec(recs[o.record]);
    const CalendarEntry e(rec, o.start, o.end);
    check(e.event_id().size() <= 20 && e.summary().size() <= 63 && e.location().size() <= 63);
    check(e.status().size() <= 24 && e.short_text().size() <= 9 && e.from().size() <= 64 && e.to().size() <= 64);
    // Every occurrence lasts as long as the event.
    const int64_t start = calendar::stored_time(calendar::be::get<calendar::Event::Start>(rec));
    const int64_t end = calendar::stored_time(calendar::be::get<calendar::Event::End>(rec));
    check(end == 0 ? o.end == 0 : o.end - o.start == end - start);
    check(e.repeats() || o.start == start);
  }
  return 0;
}
