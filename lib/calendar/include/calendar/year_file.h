// The layout of a calendar year file ("<year>.abc"): an 8-byte header and
// fixed 544-byte event records, integers big-endian, texts zero-terminated
// in fields of fixed width. Bytes not named here are kept as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/be_record.h"

namespace calendar {

namespace be = platform::be;

struct YearHeader {
  static constexpr size_t kSize = 8;
  using Groups = be::U32<0>;   // runs of records with the same event id; 0: the file counts as empty
  using Records = be::U32<4>;  // 0: the file counts as empty
};
static_assert(be::layout_ok<YearHeader::kSize, YearHeader::Groups, YearHeader::Records>());

struct Event {
  static constexpr size_t kSize = 544;
  using FirstWord = be::U16<0>;
  using IconType = be::U16<2>;
  using EventId = be::Text<4, 22>;  // records whose ids share the first kGroupKey bytes form a group
  using FlagWord = be::U16<26>;
  using Summary = be::Text<28, 66>;
  using From = be::Text<94, 64>;    // booking sender
  using To = be::Text<158, 64>;     // booking receiver
  using Location = be::Text<222, 64>;
  using Status = be::Text<286, 30>;
  using Start = be::U32<316>;       // seconds since the epoch, signed
  using End = be::U32<320>;         // 0: none
  using DayWord = be::U32<332>;     // 86400: a whole day
  using ShortText = be::Text<354, 10>;
  using FlagByte = be::U8<364>;
  using Repeats = be::U8<365>;      // not 0: the event repeats by its rule
  // The repeat rule, bytes 368 to 415; the rest of it is kept as it is.
  using RuleType = be::U8<372>;     // 1 yearly, 2 monthly, 3 weekly, 4 daily
  using Interval = be::U8<373>;
  using Until = be::U32<412>;       // last moment of an occurrence, signed; 0 or less: none
};
static_assert(be::layout_ok<Event::kSize, Event::FirstWord, Event::IconType, Event::EventId, Event::FlagWord,
                            Event::Summary, Event::From, Event::To, Event::Location, Event::Status, Event::Start,
                            Event::End, Event::DayWord, Event::ShortText, Event::FlagByte, Event::Repeats,
                            Event::RuleType, Event::Interval, Event::Until>());
static_assert(Event::Start::offset == 316 && Event::Until::offset + Event::Until::width == 416);
static_assert(Event::ShortText::offset == 354 && Event::Repeats::offset == 365);

using EventView = be::View<Event::kSize>;
using EventBytes = be::Bytes<Event::kSize>;

inline constexpr size_t kGroupKey = 17;

// The number of records a year file holds for its readers: its header's
// record count, cut to the whole records present; 0 when either header
// count is 0 or the header is incomplete.
size_t year_file_records(std::string_view data);
// The same from the header and the file's size.
size_t year_file_records(std::string_view header, uint64_t file_size);
// The record at `index` (below year_file_records).
EventView year_file_record(std::string_view data, size_t index);
// The number of groups of the records: runs of records whose event ids
// share their first kGroupKey bytes.
uint32_t count_groups(std::string_view data, size_t records);

// Times are kept as signed 32-bit seconds.
inline int64_t stored_time(uint32_t word) { return static_cast<int32_t>(word); }

}  // namespace calendar
