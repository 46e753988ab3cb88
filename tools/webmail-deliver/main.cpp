// webmail-deliver USER [FOLDER]: the local delivery agent. Reads one message
// on standard input and files it into a folder of the user (the inbox "@"
// unless named): the message as a new Maildir file and its entry in the
// folder's index, under the folder's lock.
//
// Exit statuses are those a mail transfer agent expects of a local delivery
// agent: 0 delivered, 64 wrong usage, 65 message refused (too large),
// 67 unknown user, 75 temporary failure (the agent tries again later).
// A folder the user does not have gets the message in the inbox instead.
//
// Settings (qmxapp.conf, bytes): MAX_MESSAGE_SIZE, the largest message
// taken (default 50 MiB); MAX_HEADER_SIZE, how much of the header section is
// read for the index entry (default 256 KiB); MAX_SUBJECT_SIZE, how much of
// the subject is decoded (default 16 KiB).
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "parse.h"
#include "platform/charset.h"
#include "platform/config.h"
#include "platform/folder.h"
#include "platform/log.h"
#include "platform/mbx.h"
#include "platform/users.h"

namespace {

constexpr int kExUsage = 64;
constexpr int kExDataErr = 65;
constexpr int kExNoUser = 67;
constexpr int kExTempFail = 75;

constexpr std::string_view kErrorLog = "/webmail/log/error.log";

int say(int status, const std::string& message) {
  std::fprintf(stderr, "webmail-deliver: %s\n", message.c_str());
  return status;
}

// A size in bytes from qmxapp.conf; absent, empty, 0 or negative: its default.
size_t size_setting(std::string_view key) { return static_cast<size_t>(platform::conf_number(key)); }

// Reads standard input; false when it is larger than `limit` or unreadable.
bool read_message(std::string& out, size_t limit, bool& too_large) {
  too_large = false;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(chunk, static_cast<size_t>(n));
    if (out.size() > limit) {
      too_large = true;
      return false;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3)
    return say(kExUsage, "usage: webmail-deliver USER [FOLDER]  (the message on standard input)");
  std::string user;
  if (MUSER_IDNormalize(argv[1], platform::default_domain(), user) != 0 || !user_exist(user))
    return say(kExNoUser, std::string("unknown user ") + argv[1]);
  std::string folder = argc == 3 ? argv[2] : "@";
  if (!platform::valid_folder_id(folder)) return say(kExUsage, "invalid folder id " + folder);
  if (!platform::folder_exists(user, folder)) {
    LOG_FileLine(kErrorLog, "webmail-deliver: %s has no folder %s; delivered to the inbox", user.c_str(),
                 folder.c_str());
    folder = "@";
  }

  std::string message;
  bool too_large = false;
  if (!read_message(message, size_setting("MAX_MESSAGE_SIZE"), too_large))
    return too_large ? say(kExDataErr, "message too large") : say(kExTempFail, "cannot read the message");

  const std::string default_name = platform::conf_text("DEFAULT_CHARSET");
  deliver::Limits limits;
  limits.header_bytes = size_setting("MAX_HEADER_SIZE");
  limits.subject_bytes = size_setting("MAX_SUBJECT_SIZE");
  deliver::ParsedMessage parsed;
  deliver::parse_message(message, MLC_CharsetWEncToValue(default_name), parsed, limits);

  MBX_NewMessage info;
  info.subject = parsed.subject;
  info.subject_charset = parsed.subject_charset;
  info.from = parsed.from;
  const int status = MBX_MsgAppend(user, folder, message, info);
  if (status != 0)
    return say(kExTempFail, "cannot deliver to " + folder + " of " + user + " (status " +
                                std::to_string(status) + ")");
  return 0;
}
