// Time zones of the calendar: a fixed table of zone names with their
// offsets from UTC, and the conversions between moments (seconds since the
// epoch) and dates in a zone.
//
// The table is the only clock these conversions know: the host's own time
// zone (TZ, /etc/localtime) plays no part, so a user sees the same days and
// hours whatever the server is set to. A user whose zone name is missing or
// not in the table is shown UTC.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

// Minutes east of UTC of a zone of the table (exact, case-sensitive name):
// "Taipei" gives 480. -1 when the name is missing, empty or not in the table.
int TZ_Offset(std::string_view zone);
// Seconds east of UTC that the conversions use for a zone: its offset from
// the table, or 0 (UTC) for a name that is missing or not in the table.
int64_t TZ_OffsetSeconds(std::string_view zone);

// The date fields of `moment` (the current time when none) in the zone, as
// gmtime gives them for UTC (day of week, day of year; the daylight flag is
// always 0). Returns 1.
int TZ_Localize(struct tm& fields, std::optional<int64_t> moment, std::string_view zone);

// The moment at which the zone's clock shows the date and time of day, plus
// `extra` seconds. The date must exist (month 1-12, a day the month has,
// year 1-9999). `time_text` is "HH:MM" or "HH:MM:SS" (hour 00-23, minutes
// and seconds 00-59), ending there or followed by a blank and anything.
// 0 when the input is not valid.
int64_t TZ_MakeTime(int year, int month, int day, std::string_view time_text, std::string_view zone,
                    int64_t extra);
