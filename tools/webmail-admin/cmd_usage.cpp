// webmail-admin quota / docs: an account's storage quota and the size its
// documents take.
#include <cstdio>
#include <string>

#include "commands.h"
#include "maildata/doc_quota.h"
#include "platform/quota.h"
#include "platform/users.h"

namespace admin {
namespace {

constexpr std::string_view kQuotaHelp =
    "usage: webmail-admin quota set USER KB\n"
    "       webmail-admin quota show USER\n"
    "set: the account's storage quota in kilobytes (1024 bytes), shared by its\n"
    "mail and its documents; 0 takes the quota away.\n"
    "show prints the quota, what is left of it and what mail (KB) and documents\n"
    "(bytes) take.\n";

constexpr std::string_view kDocsHelp =
    "usage: webmail-admin docs used USER BYTES\n"
    "Records the size the account's documents take, in bytes, as the document\n"
    "store does (<home>/dc/.quota); it counts towards the quota.\n";

// A decimal number of at most `max`.
bool number(std::string_view text, int64_t max, int64_t& out) {
  // Only digits are accepted, with no sign or blanks, so a negative is refused. The 19-character
  // cap bounds the text before MSTR_ToLong converts it, and the result must still not exceed max.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  out = MSTR_ToLong(text);
  return out <= max;
}

}  // namespace

int cmd_quota(Args args) {
  if (args.empty()) return usage(kQuotaHelp);
  if (wants_help(args)) return help(kQuotaHelp);
  std::string id;
  if (args[0] == "set" && args.size() == 3) {
    // On an unknown or invalid user, kFailed is returned with no message of its own here.
    if (!existing_user(args[1], id)) return kFailed;
    int64_t kb = 0;
    // The quota is bounded by platform::kMaxQuotaKb. A value of 0 is accepted, and the help says
    // it removes the quota.
    if (!number(args[2], platform::kMaxQuotaKb, kb))
      return fail("KB is a number from 0 to " + std::to_string(platform::kMaxQuotaKb));
    return platform::quota_set(id, kb) == 0 ? kOk : fail("cannot write the quota of " + id);
  }
  if (args[0] == "show" && args.size() == 2) {
    if (!existing_user(args[1], id)) return kFailed;
    // quota_kb comes from get_quota and left_kb from quota_check. The mail size is in KB and the
    // documents in bytes. Both int64 sizes are cast to long long to match %lld.
    std::printf("quota_kb=%d\nleft_kb=%d\nmail_kb=%lld\ndocuments_bytes=%lld\n", get_quota(id), quota_check(id),
                static_cast<long long>(platform::mail_size_kb(id)),
                static_cast<long long>(platform::document_size(id)));
    return kOk;
  }
  return usage(kQuotaHelp);
}

int cmd_docs(Args args) {
  if (args.empty()) return usage(kDocsHelp);
  if (wants_help(args)) return help(kDocsHelp);
  if (args[0] != "used" || args.size() != 3) return usage(kDocsHelp);
  std::string id;
  if (!existing_user(args[1], id)) return kFailed;
  int64_t bytes = 0;
  // BYTES may be at most INT64_MAX / 100, which is 92233720368547758.
  if (!number(args[2], INT64_MAX / 100, bytes)) return fail("BYTES is a number of 0 or more");
  // The failure message is the context carried by the Status that DC_WriteUsed returns.
  const platform::Status st = DC_WriteUsed(id, bytes);
  return st.ok() ? kOk : fail(st.context());
}

}  // namespace admin
