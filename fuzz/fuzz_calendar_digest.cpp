// Calendar digests as a query reads them back from the kept-file store:
// whatever the bytes, the reader either refuses them or gives a digest whose
// years and keys add up, and that encodes to the same bytes.
//
// Input: a digest file made for the directory "/d".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "calendar/digest.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  calendar::Digest digest;
  if (!calendar::decode_digest(std::string(bytes), "/d", digest)) return 0;
  size_t keys = 0;
  int previous = -1;
  for (const calendar::DigestFile& f : digest.years) {
    check(f.year > previous && f.year <= digest.last_year);
    check(f.first == keys);
    previous = f.year;
    keys += f.records;
  }
  check(keys == digest.key_count());
  check(digest.keys.size() - digest.keys_at == keys * calendar::DigestKey::kSize);
  check(calendar::encode_digest("/d", digest) == bytes);
  return 0;
}
