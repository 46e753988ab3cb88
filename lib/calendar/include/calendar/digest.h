// A calendar's digest: what a range query needs of each record of the
// calendar's year files (its times and its repeat rule), with the versions
// of the directory and the files it was made from. It is kept beside the
// service's other kept files (platform/kept.h), so that a query reads the
// digest and then only the records that have an occurrence in its range,
// instead of every record of every year.
//
// File layout, big-endian: a header (DigestHeader), the calendar
// directory's path, one DigestYear per year file (rising years), then one
// DigestKey per record of those files, year after year in file order.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/year_file.h"
#include "platform/be_record.h"
#include "platform/identity_record.h"
#include "platform/files.h"

namespace calendar {

struct DigestHeader {
  static constexpr size_t kSize = 80;
  using Magic = be::Raw<0, 8>;
  using Version = be::U32<8>;
  using PathBytes = be::U32<12>;
  using Years = be::U32<16>;
  using Keys = be::U32<20>;
  using LastYear = be::U32<24>;  // the year files up to this year are in it
  using Reserved = be::U32<28>;
  // The calendar directory as it was (files added or removed change it).
  using DirDev = be::U64<32>;
  using DirIno = be::U64<40>;
  using DirMtimeSec = be::U64<48>;
  using DirMtimeNsec = be::U32<56>;
  using DirCtimeNsec = be::U32<60>;
  using DirCtimeSec = be::U64<64>;
  using Checksum = be::U64<72>;  // of the path and everything after it
};
static_assert(be::layout_ok<DigestHeader::kSize, DigestHeader::Magic, DigestHeader::Version, DigestHeader::PathBytes,
                            DigestHeader::Years, DigestHeader::Keys, DigestHeader::LastYear, DigestHeader::Reserved,
                            DigestHeader::DirDev, DigestHeader::DirIno, DigestHeader::DirMtimeSec,
                            DigestHeader::DirMtimeNsec, DigestHeader::DirCtimeNsec, DigestHeader::DirCtimeSec,
                            DigestHeader::Checksum>());

struct DigestYear {
  static constexpr size_t kSize = 64;
  using Year = be::U32<0>;
  using Records = be::U32<4>;  // keys of this file
  using Identity = be::IdentityAt<8>;
  using Reserved = be::U64<56>;
};
static_assert(be::layout_ok<DigestYear::kSize, DigestYear::Year, DigestYear::Records, DigestYear::Identity,
                            DigestYear::Reserved>());

// An event record's fields that decide its occurrences, as the record has them.
struct DigestKey {
  static constexpr size_t kSize = 16;
  using Start = be::U32<0>;
  using End = be::U32<4>;
  using Until = be::U32<8>;
  using Repeats = be::U8<12>;
  using RuleType = be::U8<13>;
  using Interval = be::U8<14>;
  using Reserved = be::U8<15>;
};
static_assert(be::layout_ok<DigestKey::kSize, DigestKey::Start, DigestKey::End, DigestKey::Until, DigestKey::Repeats,
                            DigestKey::RuleType, DigestKey::Interval, DigestKey::Reserved>());

using KeyView = be::View<DigestKey::kSize>;

// A file or directory as it was (platform::file_identity): any change gives
// it another one, for files that were settled when it was taken
// (platform::settled). A directory's size is not kept (0).
using Stamp = platform::FileIdentity;

struct DigestFile {
  int year = 0;
  Stamp file;
  size_t first = 0;    // its first key among Digest::keys
  size_t records = 0;  // its number of keys
};

struct Digest {
  Stamp dir;
  int last_year = 0;
  std::vector<DigestFile> years;  // rising
  // The DigestKey records, from `keys_at` on (a digest read back keeps the
  // bytes it was read from).
  std::string keys;
  size_t keys_at = 0;
  size_t key_count() const { return (keys.size() - keys_at) / DigestKey::kSize; }
  // Key i, below key_count().
  KeyView key(size_t i) const {
    return KeyView(reinterpret_cast<const unsigned char*>(keys.data()) + keys_at + i * DigestKey::kSize,
                   DigestKey::kSize);
  }
};

// A digest larger than this is not kept.
inline constexpr size_t kMaxDigestBytes = 32u << 20;

// Appends the key of an event record to `keys`.
void append_key(std::string& keys, EventView record);
// The bytes of the digest of the calendar directory `dir`.
std::string encode_digest(std::string_view dir, const Digest& digest);
// Reads the bytes of a digest made for `dir`: false when they are not one
// (another directory's, a checksum that fails, counts that do not add up,
// years out of order).
bool decode_digest(std::string data, std::string_view dir, Digest& out);

}  // namespace calendar
