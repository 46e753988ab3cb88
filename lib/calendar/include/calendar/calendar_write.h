// Adding events to a calendar, for the operator's tool: the record goes to
// the end of the year file of its start, and the file is rewritten whole
// beside the old one and renamed into place under the calendar's lock, so
// readers (who take no lock) see the old or the new file, never a part.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/calendar.h"
#include "platform/status.h"

namespace calendar {

struct NewEvent {
  int64_t start = 0;  // seconds since the epoch, 1 to 2^31-1
  int64_t end = 0;    // 0: none; else at least start
  std::string summary;   // at most 65 bytes
  std::string location;  // at most 63 bytes
  std::string from;      // booking sender, at most 63 bytes
  std::string to;        // booking receiver, at most 63 bytes
  std::string status;    // at most 29 bytes: "BNC", "BAC", "BRJ" or "BDE" for bookings
  int repeat = 0;        // rule type (1 yearly, 2 monthly, 3 weekly, 4 daily), 0: none
  int interval = 0;      // 1 to 255 with a rule
  int64_t until = 0;     // last moment of an occurrence, 0: none
  uint16_t icon_type = 0;
};

// The year whose file holds an event starting at `start` (its year in UTC).
int year_of(int64_t start);
// The path of a year file of the calendar.
std::string year_file_path(const CalendarHandle& calendar, int year);

// Adds the event under a new id (stored in `id` when given). Fails, changing
// nothing, for an event that does not fit the record, or when the year file
// is damaged (its size does not match its header) or cannot be written.
platform::Status add_event(const CalendarHandle& calendar, const NewEvent& event, std::string* id = nullptr);
// Adds many events at once, each year file read and written once (the ids
// in `ids`, in the order of the events, when given). Nothing is written
// when an event does not fit; a year file that cannot be written fails the
// call, leaving the year files written before it.
platform::Status add_events(const CalendarHandle& calendar, std::span<const NewEvent> events,
                            std::vector<std::string>* ids = nullptr);
// True when no year file of the calendar holds an event.
bool calendar_empty(const CalendarHandle& calendar);

}  // namespace calendar
