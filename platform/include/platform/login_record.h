// The user's recent sign-ins, "<home>/userlogin.log": 200 records of 16
// bytes, no header. Positions 0 to 99 hold successful web sign-ins, 100 to
// 199 failed ones; in each half the newest is at the end (99, 199) and every
// new record moves the older ones of its half down by one, the oldest
// dropping out at the front. A record of 16 zero bytes is an empty slot.
// Readers take the first 3200 bytes; bytes after the last whole record are
// ignored.
//
// Status codes: 0 success; -1 invalid argument (no home directory, a record
// of type 0); -4 the file could not be read or written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/be_record.h"

namespace platform {

namespace loginlog {

struct Record {
  static constexpr size_t kSize = 16;
  using Type = be::U8<0>;     // signed login type; 0 marks an empty record
  using Time = be::U32<4>;    // signed seconds since 1970
  using First = be::U32<8>;   // IPv4 address, network order; 0 when absent
  using Second = be::U32<12>; // IPv4 address, network order; 0 when absent
};
static_assert(Record::Type::offset == 0 && Record::Time::offset == 4 && Record::First::offset == 8 &&
              Record::Second::offset == 12);
static_assert(be::layout_ok<Record::kSize, Record::Type, Record::Time, Record::First, Record::Second>());

inline constexpr size_t kRecords = 200;
inline constexpr size_t kHalf = 100;  // records per half
inline constexpr size_t kFileSize = kRecords * Record::kSize;
static_assert(kFileSize == 3200 && 2 * kHalf == kRecords);
inline constexpr std::string_view kFileName = "userlogin.log";

}  // namespace loginlog

// Login types (docs/login-log.md). Types from 64 on are web sign-ins, the
// ones the sign-in diagnosis looks at.
inline constexpr int8_t kWebLogin = 64;
inline constexpr int8_t kWebLoginFailed = 65;

// One record, decoded.
struct LoginRecord {
  int8_t type = 0;      // 0: an empty slot
  int32_t time = 0;     // seconds since 1970
  uint32_t first = 0;   // the client's IPv4 address as a number (10.1.2.3 is 0x0A010203); 0 when absent
  uint32_t second = 0;  // the address its proxy reported, when that differs; 0 when absent
  bool operator==(const LoginRecord&) const = default;
};

be::Bytes<loginlog::Record::kSize> login_record_encode(const LoginRecord& record);
LoginRecord login_record_decode(const be::Bytes<loginlog::Record::kSize>& raw);

// The whole records of the first 3200 bytes of file content, `out[p]` the
// record at position p (empty slots included).
std::vector<LoginRecord> login_records_parse(std::string_view data);

// Reads the records of the user's file (home directory `home`) under a
// shared lock, as login_records_parse. 0 (no records when there is no file
// yet), or -1 / -4.
int login_record_read(std::string_view home, std::vector<LoginRecord>& out);

// Adds a sign-in to the user's file, in the second half when `failed`,
// under the file's exclusive lock: the half moves down by one record and
// the new one takes its last position. The file is written whole at its
// full 3200 bytes (beside the old one, synced, renamed into place), so a
// reader sees the old or the new records, never a mix: the records a short
// file lacks, and a record cut at its end, are empty slots; bytes past 3200
// are dropped. 0, or -1 / -4.
int login_record_append(std::string_view home, const LoginRecord& record, bool failed);

}  // namespace platform
