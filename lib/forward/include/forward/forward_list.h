// The forward list of a mail account: ".forward" while forwarding is on,
// ".forward.old" while it is off, in the account's home directory
// (docs/forwarding.md describes the line format).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mstr.h"

// One address line of a forward list.
struct ForwardEntry {
  char address[256] = {};  // the forward target, at most 127 characters
  char comment[512] = {};  // the text after "#" without its outer blanks

  std::string_view address_view() const { return address; }
  std::string_view comment_view() const { return comment; }
};

// Status codes of the forward-list store.
inline constexpr int FWD_OK = 0;
inline constexpr int FWD_ERROR = 2;       // no account name, unreadable file, no memory
inline constexpr int FWD_NO_ACCOUNT = 5;  // the account does not exist

// Reads the account's list file whole: ".forward" when it exists, else
// ".forward.old". 0 with the content (text empty and length 0 when neither
// file exists), 2 for an empty or missing account name or an unreadable
// file (logged to error.log), 5 for an unknown account.
int MDSAP_FwdRead(OptStr account, std::string& text, long& length);

// Reads and parses the account's list: one entry per address line, control
// lines and empty lines skipped. Same statuses as MDSAP_FwdRead; both
// out-values are cleared first.
int MDSAP_FwdGet(OptStr account, std::vector<ForwardEntry>& entries, int& count);

namespace forward {

inline constexpr std::string_view kForwardName = "/.forward";
inline constexpr std::string_view kForwardOldName = "/.forward.old";
inline constexpr std::size_t kMaxAddress = 127;
inline constexpr std::size_t kMaxComment = 511;
inline constexpr std::size_t kMaxAccountName = 255;

// The account name in the host's form: on a single-domain host the part
// before "@"; on a multi-domain host the name with "@" + the session's
// domain added when it has none. Empty for an empty name or one that does
// not fit in 255 characters.
std::string host_account_name(std::string_view account);

// A control line: "@", a kind byte, ":" (the line's own bytes only).
bool is_control_line(std::string_view line);

// The path of the list in force for a home directory: ".forward" when it
// exists, else ".forward.old" when it exists, else empty.
std::string existing_list_path(std::string_view home);

// Parses list text into address entries (the algorithm of MDSAP_FwdGet).
// Text after the last line feed is not parsed.
void parse_forward_text(std::string_view text, std::vector<ForwardEntry>& entries);

}  // namespace forward
