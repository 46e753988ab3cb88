// Multipart form-data parsing. The first line of the input is the
// Content-Type header's value, the rest the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/cgi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view content_type = input.substr(0, nl);
  const std::string_view body =
      nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  std::vector<platform::FormVar> vars;
  const int rc = platform::parse_multipart(content_type, body, vars);
  if (rc != 0 && rc != -1) std::abort();
  size_t total = 0;
  for (const auto& var : vars) total += var.value.size();
  if (total > body.size()) std::abort();  // values are pieces of the body
  return 0;
}
