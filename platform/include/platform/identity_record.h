// A file's identity (platform::FileIdentity) as 48 bytes of a big-endian
// record, for the kept files that say which versions of other files they
// were made from.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/be_record.h"
#include "platform/files.h"

namespace platform::be {

// The identity's fields from offset `At`: device, inode, size, then the
// modification and change times in seconds and nanoseconds.
template <size_t At>
struct IdentityAt {
  static constexpr size_t offset = At;
  static constexpr size_t width = 48;
  using Dev = U64<At>;
  using Ino = U64<At + 8>;
  using Size = U64<At + 16>;
  using MtimeSec = U64<At + 24>;
  using MtimeNsec = U32<At + 32>;
  using CtimeNsec = U32<At + 36>;
  using CtimeSec = U64<At + 40>;
};

template <class I, size_t N>
void put_identity(Bytes<N>& rec, const FileIdentity& id) {
  static_assert(I::offset + I::width <= N, "identity outside the record");
  put<typename I::Dev>(rec, static_cast<uint64_t>(id.dev));
  put<typename I::Ino>(rec, static_cast<uint64_t>(id.ino));
  put<typename I::Size>(rec, static_cast<uint64_t>(id.size));
  put<typename I::MtimeSec>(rec, static_cast<uint64_t>(id.mtime_sec));
  put<typename I::MtimeNsec>(rec, static_cast<uint32_t>(id.mtime_nsec));
  put<typename I::CtimeNsec>(rec, static_cast<uint32_t>(id.ctime_nsec));
  put<typename I::CtimeSec>(rec, static_cast<uint64_t>(id.ctime_sec));
}

template <class I, size_t N>
FileIdentity get_identity(View<N> rec) {
  static_assert(I::offset + I::width <= N, "identity outside the record");
  FileIdentity id;
  id.dev = static_cast<dev_t>(get<typename I::Dev>(rec));
  id.ino = static_cast<ino_t>(get<typename I::Ino>(rec));
  id.size = static_cast<off_t>(get<typename I::Size>(rec));
  id.mtime_sec = static_cast<long>(get<typename I::MtimeSec>(rec));
  id.mtime_nsec = static_cast<long>(get<typename I::MtimeNsec>(rec));
  id.ctime_sec = static_cast<long>(get<typename I::CtimeSec>(rec));
  id.ctime_nsec = static_cast<long>(get<typename I::CtimeNsec>(rec));
  return id;
}

}  // namespace platform::be
