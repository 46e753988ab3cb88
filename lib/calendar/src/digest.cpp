#include "calendar/digest.h"

#include <cstring>

#include "platform/kept.h"

namespace calendar {
namespace {

constexpr unsigned char kMagic[8] = {'W', 'M', 'C', 'A', 'L', 'D', 'I', 'G'};
// Bump whenever the meaning of any byte changes.
constexpr uint32_t kDigestVersion = 1;

template <size_t N>
void append(std::string& out, const be::Bytes<N>& rec) {
  out.append(reinterpret_cast<const char*>(rec.data()), N);
}

}  // namespace

Stamp stamp_of(const struct stat& st) {
  return Stamp{static_cast<uint64_t>(st.st_dev),          static_cast<uint64_t>(st.st_ino),
               static_cast<uint64_t>(st.st_size),         static_cast<uint64_t>(st.st_mtim.tv_sec),
               static_cast<uint32_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ctim.tv_sec),
               static_cast<uint32_t>(st.st_ctim.tv_nsec)};
}

void append_key(std::string& keys, EventView record) {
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
  std::string body(dir);
  for (const DigestFile& f : digest.years) {
    be::Bytes<DigestYear::kSize> y{};
    be::put<DigestYear::Year>(y, static_cast<uint32_t>(f.year));
    be::put<DigestYear::Records>(y, static_cast<uint32_t>(f.records));
    be::put<DigestYear::Dev>(y, f.file.dev);
    be::put<DigestYear::Ino>(y, f.file.ino);
    be::put<DigestYear::Size>(y, f.file.size);
    be::put<DigestYear::MtimeSec>(y, f.file.mtime_sec);
    be::put<DigestYear::MtimeNsec>(y, f.file.mtime_nsec);
    be::put<DigestYear::CtimeSec>(y, f.file.ctime_sec);
    be::put<DigestYear::CtimeNsec>(y, f.file.ctime_nsec);
    append(body, y);
  }
  body += std::string_view(digest.keys).substr(digest.keys_at);
  be::Bytes<DigestHeader::kSize> h{};
  be::put_raw<DigestHeader::Magic>(h, std::span<const unsigned char, 8>(kMagic));
  be::put<DigestHeader::Version>(h, kDigestVersion);
  be::put<DigestHeader::PathBytes>(h, static_cast<uint32_t>(dir.size()));
  be::put<DigestHeader::Years>(h, static_cast<uint32_t>(digest.years.size()));
  be::put<DigestHeader::Keys>(h, static_cast<uint32_t>(digest.key_count()));
  be::put<DigestHeader::LastYear>(h, static_cast<uint32_t>(digest.last_year));
  be::put<DigestHeader::DirDev>(h, digest.dir.dev);
  be::put<DigestHeader::DirIno>(h, digest.dir.ino);
  be::put<DigestHeader::DirMtimeSec>(h, digest.dir.mtime_sec);
  be::put<DigestHeader::DirMtimeNsec>(h, digest.dir.mtime_nsec);
  be::put<DigestHeader::DirCtimeSec>(h, digest.dir.ctime_sec);
  be::put<DigestHeader::DirCtimeNsec>(h, digest.dir.ctime_nsec);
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
  if (!be::load(data, 0, h) || std::memcmp(be::raw<DigestHeader::Magic>(h).data(), kMagic, sizeof kMagic) != 0 ||
      be::get<DigestHeader::Version>(h) != kDigestVersion || be::get<DigestHeader::Reserved>(h) != 0)
    return false;
  const std::string_view rest = std::string_view(data).substr(DigestHeader::kSize);
  const uint64_t path_bytes = be::get<DigestHeader::PathBytes>(h);
  const uint64_t years = be::get<DigestHeader::Years>(h);
  const uint64_t keys = be::get<DigestHeader::Keys>(h);
  if (rest.size() != path_bytes + years * DigestYear::kSize + keys * DigestKey::kSize) return false;
  const std::string_view path = rest.substr(0, path_bytes);
  if (path != dir || be::get<DigestHeader::Checksum>(h) != platform::kept_checksum(path, rest.substr(path_bytes)))
    return false;
  out = Digest{};
  out.dir = Stamp{be::get<DigestHeader::DirDev>(h),       be::get<DigestHeader::DirIno>(h),
                  0,                                       be::get<DigestHeader::DirMtimeSec>(h),
                  be::get<DigestHeader::DirMtimeNsec>(h), be::get<DigestHeader::DirCtimeSec>(h),
                  be::get<DigestHeader::DirCtimeNsec>(h)};
  out.last_year = static_cast<int>(be::get<DigestHeader::LastYear>(h));
  if (out.last_year < 0) return false;
  out.years.reserve(years);
  size_t first = 0;
  for (uint64_t i = 0; i < years; ++i) {
    const auto y = *be::view<DigestYear::kSize>(rest, path_bytes + i * DigestYear::kSize);
    DigestFile f;
    f.year = static_cast<int>(be::get<DigestYear::Year>(y));
    f.records = be::get<DigestYear::Records>(y);
    f.first = first;
    f.file = Stamp{be::get<DigestYear::Dev>(y),       be::get<DigestYear::Ino>(y),      be::get<DigestYear::Size>(y),
                   be::get<DigestYear::MtimeSec>(y),  be::get<DigestYear::MtimeNsec>(y), be::get<DigestYear::CtimeSec>(y),
                   be::get<DigestYear::CtimeNsec>(y)};
    if (be::get<DigestYear::Reserved>(y) != 0 || f.year < 0 || f.year > out.last_year ||
        (!out.years.empty() && f.year <= out.years.back().year) || f.records > keys - first)
      return false;
    first += f.records;
    out.years.push_back(f);
  }
  if (first != keys) return false;
  out.keys_at = DigestHeader::kSize + path_bytes + years * DigestYear::kSize;
  out.keys = std::move(data);
  return true;
}

}  // namespace calendar
