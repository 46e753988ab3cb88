// Form text parsing: parse_urlencoded and the escaping round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/cgi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<platform::FormVar> vars;
  platform::parse_urlencoded(text, vars);
  size_t total = 0;
  for (const auto& var : vars) total += var.name.size() + var.value.size();
  if (total > text.size()) std::abort();  // decoding never grows the text
  if (platform::url_decode(platform::url_encode(text)) != text) std::abort();
  (void)platform::cookie_value(text, "WMSESSION");
  return 0;
}
