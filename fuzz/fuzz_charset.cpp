// Text conversion: any bytes in any charset pair give a terminated result
// inside the buffer, valid UTF-8 when UTF-8 is asked for, and the same
// result with the generated tables as with iconv alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../platform/src/charset_detail.h"
#include "platform/charset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int from = data[0] % 20;
  const int to = data[1] % 20;
  const size_t room = 1 + data[2];
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  std::string buf(room + 8, '\x55');
  const int n = MLC_Text2UEnc(text, std::span<char>(buf.data(), room), from, to);
  if (n < 0 || static_cast<size_t>(n) >= room || buf[static_cast<size_t>(n)] != '\0') std::abort();
  for (size_t i = room; i < buf.size(); ++i)
    if (buf[i] != '\x55') std::abort();
  std::string ref(room, '\x55');
  const int r = platform::charset_detail::text_to_uenc_iconv(text, ref, from, to);
  if (r != n || ref.compare(0, ref.size(), buf, 0, room) != 0) std::abort();
  if (to == MLC_UTF8 || to == MLC_UNKNOWN) {
    // A valid UTF-8 text converts to itself.
    std::string again(room, '\0');
    const int m = MLC_Text2UEnc(std::string_view(buf.data(), static_cast<size_t>(n)), again, MLC_UTF8, MLC_UTF8);
    if (m != n || again.compare(0, static_cast<size_t>(m), buf, 0, static_cast<size_t>(n)) != 0) std::abort();
  }
  return 0;
}
