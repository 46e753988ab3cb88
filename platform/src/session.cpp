#include "platform/session.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/config.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/users.h"

namespace platform {
namespace {

bool valid_session_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string session_path(std::string_view id) {
  return resolve_path("/webmail/session/" + std::string(id));
}

}  // namespace

std::string random_hex(size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness: never hand out guessable ids
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  out.reserve(bytes * 2);
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

int session_open(std::string_view user_id, SessionRecord& out) {
  if (!user_exist(user_id)) return -1;
  if (make_dirs("/webmail/session", 0700) != 0) return -1;
  out.id = random_hex(32);
  out.user_id = std::string(user_id);
  out.crumb = random_hex(16);
  out.created = static_cast<long>(std::time(nullptr));
  const std::string text = "user=" + out.user_id + "\ncrumb=" + out.crumb +
                           "\ncreated=" + std::to_string(out.created) + "\n";
  return write_file_atomic(session_path(out.id), text, 0600);
}

int session_load(std::string_view id, SessionRecord& out) {
  if (!valid_session_id(id)) return -1;
  const std::string path = session_path(id);
  std::string text;
  if (MFILE_Read(path, text, 0) <= 0) return -1;
  const auto values = parse_key_values(text);
  auto get = [&values](std::string_view key) -> std::string {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  out.id = std::string(id);
  out.user_id = get("user");
  out.crumb = get("crumb");
  out.created = MSTR_ToLong(std::string_view(get("created")));
  if (out.user_id.empty() || out.crumb.empty()) return -1;

  const long now = static_cast<long>(std::time(nullptr));
  struct stat st {};
  const long last_used = ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_mtime) : out.created;
  const long lifetime = conf_number("SESSION_LIFETIME");
  const long idle = conf_number("SESSION_IDLE");
  if (now - out.created > lifetime || now - last_used > idle || out.created > now + 60) {
    ::unlink(path.c_str());
    return -1;
  }
  // Mark the session used; once a minute is enough for the idle timeout.
  if (now - last_used >= 60) ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
  return 0;
}

void session_close(std::string_view id) {
  if (valid_session_id(id)) ::unlink(session_path(id).c_str());
}

Preference read_preference(std::string_view user_id) {
  Preference pref;
  const std::string home = user_home(user_id);
  if (home.empty()) return pref;
  PSET set;
  if (PSET_FileParse(set, home + "/.preference", "Preference") != 0) return pref;
  if (auto v = PSET_GetValue(set, "charset"); v && !v->empty()) pref.charset = std::string(*v);
  if (auto v = PSET_GetValue(set, "lang"); v && !v->empty()) pref.lang = std::string(*v);
  if (auto v = PSET_GetValue(set, "timezone")) pref.timezone = std::string(*v);
  if (auto v = PSET_GetValue(set, "option")) pref.option = static_cast<uint32_t>(MSTR_ToLong(v));
  return pref;
}

int session_fill(const SessionRecord& record, UserContext& out) {
  std::string name;
  std::string domain;
  if (!split_user_id(record.user_id, name, domain)) return -1;
  const std::string home = user_home(record.user_id);
  if (home.empty()) return -1;
  std::string account;
  MFILE_Read(home + "/.account", account, 0);
  const auto values = parse_key_values(account);
  auto get = [&values](std::string_view key) -> OptStr {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return std::string_view(it->second);
  };

  out = UserContext{};
  Session& session = out.session;
  session.id = record.id;
  session.user_id = record.user_id;
  session.domain = domain;
  session.mail_address = name + "@" + domain;
  session.crumb = record.crumb;
  session.level_word = static_cast<uint32_t>(MSTR_ToLong(get("service")));
  session.option_page = static_cast<unsigned>(conf_number("OPTION_PAGE"));
  std::string skin = conf_text("TEMPLATE_SET");
  if (auto s = get("templates"); s && valid_name(*s)) skin = std::string(*s);
  if (!valid_name(skin)) skin = "default";
  session.template_dir = resolve_path("/webmail/templates/" + skin);
  out.home = home;

  out.settings.default_charset = conf_text("DEFAULT_CHARSET");
  out.settings.timezone = conf_text("TIMEZONE");
  // 0 or less turns the duplicate check off; absent or empty: the default.
  out.settings.max_dup_scan = static_cast<int>(MSTR_ToLong(std::string_view(conf_text("MAX_DUP_SCAN"))));

  out.preference = read_preference(record.user_id);
  if (out.preference.timezone.empty()) out.preference.timezone = out.settings.timezone;
  return 0;
}

}  // namespace platform
