// The auto-forward settings program: shows and saves an account's forward
// list (".forward" while forwarding is on, ".forward.old" while it is off),
// whether a copy stays in the own mailbox, and the time window, guarded by
// the optional captcha question of the service RLYSET.
//
// relayset_main() is the whole request; the pieces below it are exposed for
// the tests and the fuzz target.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// Error codes shown in the page as $ERRORMSG.
inline constexpr int kErrNone = 0;
inline constexpr int kErrCaptchaService = 2;  // no question could be made or checked
inline constexpr int kErrCaptchaWrong = 3;    // wrong or missing answer
inline constexpr int kErrCaptchaRefused = 4;  // expired or already answered question
inline constexpr int kErrSaveFailed = 5;      // the list could not be written

// Exit statuses besides 0.
inline constexpr int kExitRefused = 1;         // no privilege for `id`, or unknown `id`
inline constexpr int kExitMissingTemplate = 9;

// Forward rows offered by the page: MAX_RELAYSET of qmxapp.conf; absent,
// empty, 0, negative or not a number gives 3; more than 100 gives 100.
inline constexpr int kDefaultMaxRelayset = 3;
inline constexpr int kMaxRelaysetLimit = 100;
int max_relayset();

// Longest address an entry holds.
inline constexpr std::size_t kMaxAddress = 127;

// The form state kept to show a refused save again.
struct ForwardForm {
  bool use_forward = false;
  bool has_backup = false;
  std::string window_line;  // the time-window line the save would write
};

// Why a posted `mail` value was not taken.
enum class MailVerdict {
  kTaken,
  kEmpty,         // missing or only blanks: passed over
  kBadByte,       // a byte that is not printable ASCII
  kNotAnAddress,  // not "local@domain.tld", too long, or a form that the
                  // forward list gives another meaning ("|", "/", "@...:",
                  // "#", ",", quotes, backslash)
  kDuplicate,     // equal to an address already taken (within the scan bound)
};

// Checks one posted value. Outer blanks are dropped, the value must be
// printable ASCII, the address is the part before the first space (the rest
// is a comment), and it must be a plain mail address of at most 127
// characters that none of the first `dup_scan` taken entries equals
// (byte for byte). On kTaken `address` holds it.
MailVerdict check_mail_value(std::string_view value, std::span<const std::string> taken,
                             int dup_scan, std::string& address);

// The show flow's reading of a list file: one entry per line (a last line
// without a line end included), line ends and NUL-onwards removed, control
// lines skipped, empty lines kept as empty entries, lines cut to 127 bytes,
// at most `capacity` entries.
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

// The whole request; returns the exit status.
int relayset_main();

}  // namespace relay
