// webmail-admin priv: administrative privilege codes per user and domain.
#include <cstdio>
#include <string>

#include "commands.h"
#include "platform/files.h"
#include "platform/privilege.h"
#include "platform/root.h"
#include "platform/users.h"

namespace admin {
namespace {

constexpr std::string_view kHelp =
    "usage: webmail-admin priv grant USER DOMAIN CODE\n"
    "       webmail-admin priv list\n"
    "Grants USER the privilege CODE (for example 220: handle other accounts'\n"
    "forwarding; 320: announcements) in DOMAIN; DOMAIN '*' means every domain\n"
    "and '' the host-wide privilege. Kept in etc/privilege.list.\n";

// True when s holds no tab, carriage return or newline. Each grant is stored as one tab-separated
// line, so any of these in a field would split or shift a record.
bool plain(std::string_view s) { return s.find_first_of("\t\r\n") == std::string_view::npos; }

}  // namespace

int cmd_priv(Args args) {
  if (wants_help(args)) return help(kHelp);
  // Prints every grant that MAA_FCLLoad reads, one per line, as user, domain and code separated by
  // tabs.
  if (args.size() == 1 && args[0] == "list") {
    MAA_FCL list;
    MAA_FCLLoad(list);
    for (const auto& g : list.grants)
      std::printf("%s\t%s\t%s\n", g.user.c_str(), g.domain.c_str(), g.code.c_str());
    return kOk;
  }
  if (args.size() != 4 || args[0] != "grant") return usage(kHelp);
  std::string id;
  if (MUSER_IDNormalize(args[1], "", id) != 0) return fail("invalid user name");
  const std::string_view domain = args[2];
  const std::string_view code = args[3];
  // An empty domain is allowed because it names the host-wide privilege. An empty code is refused.
  if (!plain(domain) || !plain(code) || code.empty()) return fail("invalid domain or code");
  // The empty domain and '*' skip the name check, since neither of them is a domain name.
  if (!domain.empty() && domain != "*" && !platform::valid_name(domain)) return fail("invalid domain");
  // Held from the read to the rename of the new list, so that grants made
  // at the same time are all kept.
  platform::FileUpdate file("/webmail/etc/privilege.list");
  if (!file.ok()) return fail("cannot read etc/privilege.list");
  MAA_FCL list;
  MAA_FCLLoad(list);
  // When MAU_PrivilegeCheck gives 1 for this user, domain and code, nothing is written, so running
  // the same grant again adds no second line.
  if (MAU_PrivilegeCheck(list, id, domain, code) == 1) return kOk;
  std::string text = file.text();
  // A last line without its newline gets one first, so the new grant starts a line of its own.
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  text += id + "\t" + std::string(domain) + "\t" + std::string(code) + "\n";
  // commit is given the whole list, old lines and new, with 0600.
  if (file.commit(text, 0600) != 0) return fail("cannot write etc/privilege.list");
  return kOk;
}

}  // namespace admin
