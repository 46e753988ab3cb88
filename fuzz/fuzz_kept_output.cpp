// Kept outputs as a request reads them back from the kept-file store:
// whatever the bytes, the reader either refuses them or gives a key, inputs
// and an output that fill the file exactly and encode to the same bytes.
//
// Input: a kept output file made under the name "n". The checksum of what
// the header says is the file's head is put right first, so that mutations
// reach the reading of the key and the inputs; the raw bytes are read too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/kept.h"
#include "platform/kept_output.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void read_back(std::string_view bytes) {
  platform::kept_output_detail::Decoded kept;
  if (!platform::kept_output_detail::decode(bytes, "n", kept)) return;
  check(kept.output_offset + kept.output_bytes == bytes.size());
  check(kept.output.size() == kept.output_bytes);
  for (const platform::InputStamp& s : kept.inputs) check(!s.path.empty());
  check(platform::kept_output_detail::encode("n", kept.key, kept.inputs, kept.output) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  read_back(bytes);
  constexpr size_t kHeader = 40;
  constexpr size_t kChecksumAt = 32;
  const size_t head = platform::kept_output_detail::head_bytes(bytes, size);
  if (head < kHeader) return 0;
  std::string fixed(bytes);
  uint64_t sum = platform::kept_checksum("n", std::string_view(fixed).substr(kHeader, head - kHeader));
  for (size_t i = 8; i-- > 0; sum >>= 8) fixed[kChecksumAt + i] = static_cast<char>(sum & 0xff);
  read_back(fixed);
  return 0;
}
