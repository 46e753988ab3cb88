// The auto-forward settings program: shows and saves an account's forward
// list (".forward" while forwarding is on, ".forward.old" while it is off),
// whether a copy stays in the own mailbox, and the time window, guarded by
// the optional captcha question of the service RLYSET.
//
// relayset_main() is the whole request; the pieces below it are exposed for
// the tests and the fuzz target. Reading and saving the list file is the
// forward library's (forward/forward_list.h).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/request.h"

namespace relay {

// Error codes shown in the page as $ERRORMSG.
inline constexpr int kErrNone = 0;
inline constexpr int kErrCaptchaService = 2;  // no question could be made or checked
inline constexpr int kErrCaptchaWrong = 3;    // wrong or missing answer
inline constexpr int kErrCaptchaRefused = 4;  // expired or already answered question
inline constexpr int kErrSaveFailed = 5;      // the list could not be written
inline constexpr int kErrInputRefused = 6;    // an address or the time window was refused;
                                              // each refused field says why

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

// Why a posted `mail` value was not taken. The numbers are the page's
// reasons beside a refused row ($swMailError); kEmpty is no refusal.
enum class MailVerdict {
  kTaken = 0,
  kEmpty = 1,          // missing or only blanks: passed over
  kBadByte = 2,        // a byte that is not printable ASCII
  kNotAnAddress = 3,   // the address lacks an "@" or a "."
  kReserved = 4,       // a form the forward list or delivery reads otherwise:
                       // a leading "|", "/", ":" or "@"; any "#", ",", quote
                       // or backslash
  kTooLong = 5,        // more than 127 characters
  kDuplicate = 6,      // equal to an address already taken (within the scan bound)
};

// True for the verdicts that refuse a value the user typed.
constexpr bool refuses(MailVerdict v) { return v != MailVerdict::kTaken && v != MailVerdict::kEmpty; }

// Checks one posted value. Outer blanks are dropped, the value must be
// printable ASCII, the address is the part before the first space (the rest
// is a note), and it must hold an "@" and a "." anywhere, not have a
// reserved form, fit in 127 characters, and not equal (byte for byte) any
// of the first `dup_scan` taken entries. On kTaken `address` holds it.
MailVerdict check_mail_value(std::string_view value, std::span<const std::string> taken,
                             int dup_scan, std::string& address);

// The whole request (read already); returns the exit status.
int relayset_main(platform::Request& rq);

}  // namespace relay
