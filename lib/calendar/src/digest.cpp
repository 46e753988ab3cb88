/*
 * Turns a calendar digest into one byte string and reads it back. The digest holds the directory's
 * stamp, one entry per year file with its record count and file identity, and a flat run of
 * fixed-size keys taken from event records. append_key builds the key run one record at a time.
 * encode_digest writes a header, then the directory path, the year entries and the keys.
 * decode_digest accepts only data whose marker, version, sizes, checksum, path and year order all
 * agree, and it keeps the whole buffer, so the keys are read in place starting at keys_at. The
 * year entries split the key run in order: each year's first key is the running sum of the record
 * counts before it.
 */
#include "calendar/digest.h"

#include <cstring>

#include "platform/kept.h"

namespace calendar {
namespace {

// decode_digest rejects data whose first eight header bytes differ from these.
constexpr unsigned char kMagic[8] = {'W', 'M', 'C', 'A', 'L', 'D', 'I', 'G'};
// Bump whenever the meaning of any byte changes.
constexpr uint32_t kDigestVersion = 1;

template <size_t N>
void append(std::string& out, const be::Bytes<N>& rec) {
  out.append(reinterpret_cast<const char*>(rec.data()), N);
}

// A stamp's fields in a record that has them (the header for the
// directory, DigestYear for a year file), by the names of its fields.
template <class Dev, class Ino, class MtimeSec, class MtimeNsec, class CtimeSec, class CtimeNsec, size_t N>
void put_stamp(be::Bytes<N>& rec, const Stamp& s) {
  be::put<Dev>(rec, static_cast<uint64_t>(s.dev));
  be::put<Ino>(rec, static_cast<uint64_t>(s.ino));
  be::put<MtimeSec>(rec, static_cast<uint64_t>(s.mtime_sec));
  be::put<MtimeNsec>(rec, static_cast<uint32_t>(s.mtime_nsec));
  be::put<CtimeSec>(rec, static_cast<uint64_t>(s.ctime_sec));
  be::put<CtimeNsec>(rec, static_cast<uint32_t>(s.ctime_nsec));
}
template <class Dev, class Ino, class MtimeSec, class MtimeNsec, class CtimeSec, class CtimeNsec, size_t N>
Stamp get_stamp(be::View<N> rec) {
  // The inverse of put_stamp: the stored widths are cast back to the platform's stat types.
  Stamp s;
  s.dev = static_cast<dev_t>(be::get<Dev>(rec));
  s.ino = static_cast<ino_t>(be::get<Ino>(rec));
  s.mtime_sec = static_cast<long>(be::get<MtimeSec>(rec));
  s.mtime_nsec = static_cast<long>(be::get<MtimeNsec>(rec));
  s.ctime_sec = static_cast<long>(be::get<CtimeSec>(rec));
  s.ctime_nsec = static_cast<long>(be::get<CtimeNsec>(rec));
  return s;
}

using D = DigestHeader;
using Y = DigestYear;

}  // namespace

void append_key(std::string& keys, EventView record) {
  // Only the timing and repeat fields are copied and the texts are left out, so two records with
  // the same times and rule give equal keys.
  be::Bytes<DigestKey::kSize> k{};
  be::put<DigestKey::Start>(k, be::get<Event::Start>(record));
  be::put<DigestKey::End>(k, be::get<Event::End>(record));
  be::put<DigestKey::Until>(k, be::get<Event::Until>(record));
  be::put<DigestKey::Repeats>(k, be::get<Event::Repeats>(record));
  be::put<DigestKey::RuleType>(k, be::get<Event::RuleType>(record));
  be::put<DigestKey::Interval>(k, be::get<Event::Interval>(record));
  append(keys, k);
}

std::string encode_digest(std::string_view dir, const Digest& digest) {
  // The body starts with the directory path, so the checksum covers it.
  std::string body(dir);
  for (const DigestFile& f : digest.years) {
    be::Bytes<DigestYear::kSize> y{};
    be::put<DigestYear::Year>(y, static_cast<uint32_t>(f.year));
    be::put<DigestYear::Records>(y, static_cast<uint32_t>(f.records));
    be::put_identity<Y::Identity>(y, f.file);
    append(body, y);
  }
  // digest.keys may hold a whole decoded buffer. Only the bytes from keys_at on are keys, so the
  // old header and year entries are not copied.
  body += std::string_view(digest.keys).substr(digest.keys_at);
  be::Bytes<DigestHeader::kSize> h{};
  be::put_raw<DigestHeader::Magic>(h, std::span<const unsigned char, 8>(kMagic));
  be::put<DigestHeader::Version>(h, kDigestVersion);
  be::put<DigestHeader::PathBytes>(h, static_cast<uint32_t>(dir.size()));
  be::put<DigestHeader::Years>(h, static_cast<uint32_t>(digest.years.size()));
  be::put<DigestHeader::Keys>(h, static_cast<uint32_t>(digest.key_count()));
  be::put<DigestHeader::LastYear>(h, static_cast<uint32_t>(digest.last_year));
  put_stamp<D::DirDev, D::DirIno, D::DirMtimeSec, D::DirMtimeNsec, D::DirCtimeSec, D::DirCtimeNsec>(h, digest.dir);
  // The checksum is taken over the path and the rest as two parts, and decode_digest recomputes it
  // with the same split.
  be::put<DigestHeader::Checksum>(
      h, platform::kept_checksum(std::string_view(body).substr(0, dir.size()), std::string_view(body).substr(dir.size())));
  std::string out;
  out.reserve(DigestHeader::kSize + body.size());
  append(out, h);
  out += body;
  return out;
}

bool decode_digest(std::string data, std::string_view dir, Digest& out) {
  be::Bytes<DigestHeader::kSize> h{};
  // load fails on data shorter than a header.
  if (!be::load(data, 0, h) || std::memcmp(be::raw<DigestHeader::Magic>(h).data(), kMagic, sizeof kMagic) != 0 ||
      be::get<DigestHeader::Version>(h) != kDigestVersion || be::get<DigestHeader::Reserved>(h) != 0)
    return false;
  const std::string_view rest = std::string_view(data).substr(DigestHeader::kSize);
  const uint64_t path_bytes = be::get<DigestHeader::PathBytes>(h);
  const uint64_t years = be::get<DigestHeader::Years>(h);
  const uint64_t keys = be::get<DigestHeader::Keys>(h);
  // For example, a path of 10 bytes, 2 years and 5 keys require exactly 10 + 2·DigestYear::kSize +
  // 5·DigestKey::kSize bytes. The counts are 32-bit, so the 64-bit products cannot overflow.
  if (rest.size() != path_bytes + years * DigestYear::kSize + keys * DigestKey::kSize) return false;
  const std::string_view path = rest.substr(0, path_bytes);
  // Comparing the path rejects an intact digest that was written for another directory.
  if (path != dir || be::get<DigestHeader::Checksum>(h) != platform::kept_checksum(path, rest.substr(path_bytes)))
    return false;
  out = Digest{};
  out.dir = get_stamp<D::DirDev, D::DirIno, D::DirMtimeSec, D::DirMtimeNsec, D::DirCtimeSec, D::DirCtimeNsec>(
      be::View<DigestHeader::kSize>(h));
  out.last_year = static_cast<int>(be::get<DigestHeader::LastYear>(h));
  // LastYear values at or above 2^31 turn negative in the cast and are refused.
  if (out.last_year < 0) return false;
  out.years.reserve(years);
  size_t first = 0;
  for (uint64_t i = 0; i < years; ++i) {
    // The size check above guarantees these bytes exist, so the view is present.
    const auto y = *be::view<DigestYear::kSize>(rest, path_bytes + i * DigestYear::kSize);
    DigestFile f;
    f.year = static_cast<int>(be::get<DigestYear::Year>(y));
    f.records = be::get<DigestYear::Records>(y);
    f.first = first;
    f.file = be::get_identity<Y::Identity>(y);
    // Years must rise strictly and lie within 0..last_year, and each count must fit in the keys
    // not yet assigned. first never exceeds keys, so the subtraction cannot wrap. With 5 keys,
    // counts 3 and 3 fail at the second year, because 3 > 5 − 3.
    if (be::get<DigestYear::Reserved>(y) != 0 || f.year < 0 || f.year > out.last_year ||
        (!out.years.empty() && f.year <= out.years.back().year) || f.records > keys - first)
      return false;
    first += f.records;
    out.years.push_back(f);
  }
  // The counts must use up every key exactly.
  if (first != keys) return false;
  out.keys_at = DigestHeader::kSize + path_bytes + years * DigestYear::kSize;
  // The whole buffer is moved in, and keys_at skips the header, the path and the year entries.
  out.keys = std::move(data);
  return true;
}

}  // namespace calendar
