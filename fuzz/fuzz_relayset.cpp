// The auto-forward settings program's readers: posted `mail` values and the
// list file. Every accepted address must survive a round trip through the
// file format unchanged, and a rewritten list must read back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "forward/forward_list.h"
#include "relay/relayset.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The input as a list file.
  const std::vector<std::string> rows = forward::list_entries_of(text, 4);
  check(rows.size() <= 4);
  for (const std::string& r : rows) check(r.size() <= relay::kMaxAddress && r.find('\n') == std::string::npos);
  const std::string window = forward::window_line_of(text);
  check(window.empty() || (window.size() <= 254 && window.starts_with("@T:") &&
                           window.find('\t', 3) != std::string::npos && window.find('\n') == std::string::npos));

  // Each line as a posted value.
  std::vector<std::string> taken;
  for (size_t pos = 0; pos <= text.size();) {
    const size_t nl = text.find('\n', pos);
    const std::string_view value = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::string address;
    if (relay::check_mail_value(value, taken, 64, address) != relay::MailVerdict::kTaken) continue;
    check(!address.empty() && address.size() <= relay::kMaxAddress);
    check(address.find_first_of(" \t\r\n#") == std::string::npos && address.find('@') != std::string::npos);
    for (const std::string& t : taken) check(t != address);
    taken.push_back(address);
  }

  // The rewritten list keeps the window and reads back the addresses.
  const std::string own = "me@example.org";
  const std::string rewritten = forward::build_list_text(text, window, taken, own, true);
  check(forward::window_line_of(rewritten) == window);
  std::vector<ForwardEntry> entries;
  forward::parse_forward_text(rewritten, entries);
  std::vector<std::string> expected;
  for (const std::string& t : taken)
    if (t != own) expected.push_back(t);
  expected.push_back(own);
  check(entries.size() == expected.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    check(entries[i].address_view() == expected[i]);
    check(entries[i].comment_view().empty());
  }
  return 0;
}
