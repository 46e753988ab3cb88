// The forward list of a mail account: ".forward" while forwarding is on,
// ".forward.old" while it is off, in the account's home directory
// (docs/forwarding.md describes the line format).
#pragma once

#include <cstddef>
#include <span>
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
// ".forward.old". An account without a domain is in `domain` (the signed-in
// user's) on a multi-domain host. 0 with the content (text empty and length
// 0 when neither file exists), 2 for an empty or missing account name or an
// unreadable file (logged to error.log), 5 for an unknown account.
int MDSAP_FwdRead(OptStr account, std::string_view domain, std::string& text, long& length);

// Reads and parses the account's list: one entry per address line, control
// lines and empty lines skipped. Same statuses as MDSAP_FwdRead; both
// out-values are cleared first.
int MDSAP_FwdGet(OptStr account, std::string_view domain, std::vector<ForwardEntry>& entries, int& count);

namespace forward {

inline constexpr std::string_view kForwardName = "/.forward";
inline constexpr std::string_view kForwardOldName = "/.forward.old";
inline constexpr std::size_t kMaxAddress = 127;
inline constexpr std::size_t kMaxComment = 511;
inline constexpr std::size_t kMaxAccountName = 255;

// The account name in the host's form: on a single-domain host the part
// before "@"; on a multi-domain host the name with "@" + `domain` added
// when it has none. Empty for an empty name or one that does not fit in 255
// characters.
std::string host_account_name(std::string_view account, std::string_view domain);

// A control line: "@", a kind byte, ":" (the line's own bytes only).
bool is_control_line(std::string_view line);

// The path of the list in force for a home directory: ".forward" when it
// exists, else ".forward.old" when it exists, else empty.
std::string existing_list_path(std::string_view home);
// Reads the list in force of a home directory under a shared lock, trying
// ".forward" and then ".forward.old" without looking for them first.
// `path` is the file read, or empty when there is neither. False when a list
// is there but cannot be read (`path` then names it, `text` is empty).
bool read_list_in_force(std::string_view home, std::string& text, std::string& path);

// Parses list text into address entries (the algorithm of MDSAP_FwdGet).
// Text after the last line feed is not parsed.
void parse_forward_text(std::string_view text, std::vector<ForwardEntry>& entries);

// ---- the settings page's side: reading rows, saving a new list

// What a save writes besides the addresses.
struct ForwardForm {
  bool use_forward = false;
  bool has_backup = false;
  std::string window_line;  // the time-window line the save would write
};

// The settings page's reading of a list file: one entry per line (a last
// line without a line end included), line ends and NUL-onwards removed,
// control lines skipped, empty lines kept as empty entries, lines cut to
// 127 bytes, at most `capacity` entries.
std::vector<std::string> list_entries_of(std::string_view text, std::size_t capacity);

// The time-window line in force at the head of a list file: the first of
// the leading control lines of kind "T" that holds a tab after its third
// byte (without its line end, at most 254 bytes), or empty.
std::string window_line_of(std::string_view text);

// The new content of a list file: the leading control lines of the old
// content other than time windows ("@T:", "@t:"), the window line when not
// empty, the addresses in order except the own address, and the own
// address last when a copy is kept or it was among the addresses.
std::string build_list_text(std::string_view old_text, std::string_view window_line,
                            std::span<const std::string> addresses, std::string_view own_address,
                            bool keep_copy);

// Writes the list into the account's home and moves it to the name of the
// use-forward flag. With no address the list file in force is removed.
// Saves of one account take turns on the lock file ".relayset.lock" in the
// home. The list file is opened without truncation, locked exclusively,
// checked to be still the file in force (else the save starts over), then
// truncated and written; the move happens before its lock is released.
// 0, or -1 with one line in /webmail/log/error.log (the old list is then
// kept).
int save_list(std::string_view home, std::string_view own_address, const ForwardForm& form,
              std::span<const std::string> addresses);

}  // namespace forward
