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

// The whole request (read already); returns the exit status.
int relayset_main(platform::Request& rq);

}  // namespace relay
