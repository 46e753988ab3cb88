// webmail-admin folder: a user's mail folders.
#include <cstdio>
#include <string>

#include "commands.h"
#include "maildata/folder_pub.h"
#include "platform/charset.h"
#include "platform/folder.h"
#include "platform/users.h"

namespace admin {
namespace {

constexpr std::string_view kHelp =
    "usage: webmail-admin folder add USER ID TITLE [--charset NAME] [--exclude]\n"
    "       webmail-admin folder list USER\n"
    "       webmail-admin folder publish USER ID on|off\n"
    "ID is \"@.\" followed by letters, digits and \"._-+\" (the system folders\n"
    "@, @.sent, @.draft, @.trash and @.spam always exist). TITLE is given in\n"
    "UTF-8 and stored in the charset NAME (UTF-8 unless given); it must fit 41\n"
    "bytes there. --exclude leaves the folder out of the mail size of the\n"
    "capacity panel.\n"
    "list prints one line per folder: id, messages, unread, size in KB, title.\n"
    "publish shows the folder as a public page (on) or no longer (off); the\n"
    "system folders are never published. Only the first 15 characters of ID\n"
    "name the published folder.\n";

// Validates in order: argument shape, user, folder id, charset name, then title. The first failure
// returns before folder_add can change anything.
int add(Args args) {
  static constexpr std::string_view kValues[] = {"--charset"};
  static constexpr std::string_view kFlags[] = {"--exclude"};
  Parsed p;
  if (!parse(args, kValues, kFlags, p)) return kUsage;
  if (p.positional.size() != 3) return usage(kHelp);
  std::string id;
  if (!existing_user(p.positional[0], id)) return kFailed;
  const std::string_view folder = p.positional[1];
  if (!platform::valid_folder_id(folder)) return fail("invalid folder id: " + std::string(folder));
  int charset = MLC_UTF8;
  if (auto name = p.option("--charset")) {
    charset = MLC_CharsetWEncToValue(*name);
    if (charset == MLC_UNKNOWN) return fail("unknown charset: " + std::string(*name));
  }
  const std::string_view title = p.positional[2];
  // The buffer leaves four bytes per input byte plus slack for the conversion. A zero or negative
  // result empties the string, so a failed conversion is reported as "empty title".
  std::string stored(title.size() * 4 + 16, '\0');
  const int n = MLC_Text2UEnc(title, stored, MLC_UTF8, charset);
  stored.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (stored.empty()) return fail("empty title");
  // The check uses >=, so a stored title as long as the Title field width is rejected as well.
  if (stored.size() >= platform::mailfmt::Folder::Title::width)
    return fail("title too long: at most 41 bytes in " + std::string(MLC_CharsetValueToName(charset)));
  // 0 is success, -2 an existing folder and -1 an invalid one; any other code is treated as a
  // write failure of the folder list.
  switch (platform::folder_add(id, folder, stored, charset, p.flag("--exclude") ? 1 : 0)) {
    case 0: return kOk;
    case -2: return fail("folder exists: " + std::string(folder));
    case -1: return fail("invalid folder");
    default: return fail("cannot write the folder list of " + id);
  }
}

// Takes only USER. The last login time is read once and passed to every count_mails2 call. The
// printed columns are messages, unread and size in KB.
int list(Args args) {
  if (args.size() != 1) return usage(kHelp);
  std::string id;
  if (!existing_user(args[0], id)) return kFailed;
  int count = 0;
  auto folders = folder_load_all(id, count, 0, 0, 0);
  const long last_login = getlast_login(id);
  for (const auto& f : folders) {
    int messages = 0;
    int unread = 0;
    int fresh = 0;
    int kb = 0;
    count_mails2(id, f, messages, unread, fresh, kb, last_login);
    // Each title is converted back from the charset it was stored in to UTF-8 for printing; a
    // failed conversion prints an empty title.
    std::string title(f.title().size() * 4 + 16, '\0');
    const int n = MLC_Text2UEnc(f.title(), title, f.title_charset(), MLC_UTF8);
    title.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::printf("%s\t%d\t%d\t%d\t%s\n", std::string(f.id()).c_str(), messages, unread, kb, title.c_str());
  }
  // Called after the loop so every loaded folder entry is released, also when the list is empty.
  folder_unload_all(folders);
  return kOk;
}

int publish(Args args) {
  // The third argument must be exactly "on" or "off"; anything else is a usage error, raised
  // before the user is looked up.
  if (args.size() != 3 || (args[2] != "on" && args[2] != "off")) return usage(kHelp);
  std::string id;
  if (!existing_user(args[0], id)) return kFailed;
  const platform::Status st = maildata::folder_publish(id, args[1], args[2] == "on");
  return st.ok() ? kOk : fail(st.context());
}

}  // namespace

int cmd_folder(Args args) {
  if (args.empty()) return usage(kHelp);
  if (wants_help(args)) return help(kHelp);
  const std::string_view sub = args[0];
  if (sub == "add") return add(args.subspan(1));
  if (sub == "list") return list(args.subspan(1));
  if (sub == "publish") return publish(args.subspan(1));
  return usage(kHelp);
}

}  // namespace admin
