// The anti-forgery check of requests that change settings.
#include <cstddef>
#include <string_view>

#include "platform/cgi.h"
#include "platform/session.h"

int MCGI_CrumbCheck(int /*unused*/) {
  const std::string_view expected = session.crumb;
  const OptStr given = MCGI_VarStrGet("crumb", 0);
  if (expected.empty() || !given) return 0;
  // Every byte of the session's crumb is compared, whatever differs first;
  // a given text of another length differs as a whole, and its bytes past
  // its end are compared as zeros so the loop still runs the full length.
  unsigned diff = given->size() == expected.size() ? 0U : 1U;
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto g = i < given->size() ? static_cast<unsigned char>((*given)[i]) : 0U;
    diff |= static_cast<unsigned char>(expected[i]) ^ g;
  }
  return diff == 0 ? 1 : 0;
}
