#include "platform/session.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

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

// The user's session index ("/webmail/session/users/..."), or "" for an
// invalid user id. User names and domains never hold "@" (valid_name), so
// the "@<domain>" directories of a multi-domain host cannot meet a name.
std::string index_path(std::string_view user_id) {
  const size_t at = user_id.find('@');
  const std::string_view name = user_id.substr(0, at);
  if (!valid_name(name)) return {};
  if (at == std::string_view::npos) return "/webmail/session/users/" + std::string(name);
  const std::string_view domain = user_id.substr(at + 1);
  if (!valid_name(domain)) return {};
  return "/webmail/session/users/@" + std::string(domain) + "/" + std::string(name);
}

struct SessionIndex {
  std::string epoch;
  std::vector<std::string> ids;
};

SessionIndex parse_index(std::string_view text) {
  SessionIndex index;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (line.substr(0, 6) == "epoch=") index.epoch = std::string(line.substr(6));
    else if (valid_session_id(line)) index.ids.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return index;
}

std::string index_text(const SessionIndex& index) {
  std::string text = "epoch=" + index.epoch + "\n";
  for (const auto& id : index.ids) text += id + "\n";
  return text;
}

// A user's index, read and held under its exclusive lock until the object
// goes; the index file is made (empty) when missing.
class LockedIndex {
 public:
  bool open(std::string_view user_id) {
    const std::string path = index_path(user_id);
    if (path.empty()) return false;
    if (make_dirs(path.substr(0, path.rfind('/')), 0700) != 0) return false;
    std::string text;
    long length = 0;
    file_ = LockedFile(MFILE_LockRW(path, text, length, 1));
    if (!file_.valid()) return false;
    index = parse_index(text);
    return true;
  }
  // Writes the index back in place (the lock stays on this file).
  bool write() {
    const std::string text = index_text(index);
    return pwrite_full(file_.fd(), text.data(), text.size(), 0) &&
           ::ftruncate(file_.fd(), static_cast<off_t>(text.size())) == 0;
  }
  SessionIndex index;

 private:
  LockedFile file_;
};

std::string session_text(const SessionRecord& r) {
  return "user=" + r.user_id + "\ncrumb=" + r.crumb + "\ncreated=" + std::to_string(r.created) +
         "\nepoch=" + r.epoch + "\n";
}

// True when the session file is gone or unused for longer than SESSION_IDLE
// (session_load would refuse it); such a file is removed.
bool session_gone(std::string_view id, long now, long idle) {
  const std::string path = session_path(id);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  if (now - static_cast<long>(st.st_mtime) > idle) {
    ::unlink(path.c_str());
    return true;
  }
  return false;
}

}  // namespace

bool secret_equal(std::string_view given, std::string_view expected) {
  // Every byte of `expected` is compared, whatever differs first; a given
  // text of another length differs as a whole, and its bytes past its end
  // are compared as zeros so the loop still runs the full length.
  unsigned diff = given.size() == expected.size() ? 0U : 1U;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0U;
    diff |= static_cast<unsigned char>(expected[i]) ^ g;
  }
  return diff == 0;
}

std::string session_epoch(std::string_view user_id) {
  const std::string path = index_path(user_id);
  if (path.empty()) return {};
  std::string text;
  if (MFILE_Read(path, text, 1) <= 0) return {};
  // Only the epoch line is needed: the session ids are not copied out.
  std::string_view rest = text;
  std::string epoch;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line.substr(0, 6) == "epoch=") epoch = std::string(line.substr(6));  // the last one counts
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return epoch;
}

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

int session_open(std::string_view user_id, SessionRecord& out, std::optional<std::string_view> expected_epoch) {
  if (!user_exist(user_id)) return -1;
  if (make_dirs("/webmail/session", 0700) != 0) return -1;
  LockedIndex locked;
  if (!locked.open(user_id)) return -1;
  SessionIndex& index = locked.index;
  if (expected_epoch && *expected_epoch != index.epoch) return -2;
  // The user's sessions that have ended leave the index (and their files).
  const long now = static_cast<long>(std::time(nullptr));
  const long idle = conf_number("SESSION_IDLE");
  std::erase_if(index.ids, [&](const std::string& id) { return session_gone(id, now, idle); });

  out.id = random_hex(32);
  out.user_id = std::string(user_id);
  out.crumb = random_hex(16);
  out.epoch = index.epoch;
  out.created = now;
  // Listed before the file is written: a session file that exists is always
  // in its user's index, so a revocation finds it.
  index.ids.push_back(out.id);
  if (!locked.write()) return -1;
  return write_file_atomic(session_path(out.id), session_text(out), 0600);
}

int session_revoke_user(std::string_view user_id, std::string_view keep_id) {
  if (make_dirs("/webmail/session", 0700) != 0) return -1;
  LockedIndex locked;
  if (!locked.open(user_id)) return -1;
  SessionIndex& index = locked.index;
  index.epoch = random_hex(8);
  std::vector<std::string> kept;
  int removed = 0;
  for (const std::string& id : index.ids) {
    if (!keep_id.empty() && id == keep_id) {
      // The session that changed the password goes on, in the new epoch.
      SessionRecord record;
      std::string text;
      if (MFILE_Read(session_path(id), text, 0) > 0) {
        const auto values = parse_key_values(text);
        const auto user = values.find("user");
        const auto crumb = values.find("crumb");
        const auto created = values.find("created");
        if (user != values.end() && user->second == user_id && crumb != values.end() &&
            created != values.end()) {
          record.id = id;
          record.user_id = user->second;
          record.crumb = crumb->second;
          record.created = MSTR_ToLong(std::string_view(created->second));
          record.epoch = index.epoch;
          if (write_file_atomic(session_path(id), session_text(record), 0600) == 0) {
            kept.push_back(id);
            continue;
          }
        }
      }
    }
    if (::unlink(session_path(id).c_str()) == 0) ++removed;
  }
  index.ids = std::move(kept);
  if (!locked.write()) return -1;
  return removed;
}

int session_load(std::string_view id, SessionRecord& out) {
  if (!valid_session_id(id)) return -1;
  const std::string path = session_path(id);
  std::string text;
  struct stat file {};
  if (!read_file(path, text, &file).ok() || text.empty()) return -1;
  const auto values = parse_key_values(text);
  auto get = [&values](std::string_view key) -> std::string {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  out.id = std::string(id);
  out.user_id = get("user");
  out.crumb = get("crumb");
  out.created = MSTR_ToLong(std::string_view(get("created")));
  out.epoch = get("epoch");
  if (out.user_id.empty() || out.crumb.empty()) return -1;

  const long now = static_cast<long>(std::time(nullptr));
  const long last_used = static_cast<long>(file.st_mtime);
  const long lifetime = conf_number("SESSION_LIFETIME");
  const long idle = conf_number("SESSION_IDLE");
  if (now - out.created > lifetime || now - last_used > idle || out.created > now + 60) {
    ::unlink(path.c_str());
    return -1;
  }
  // Revoked: the user's sessions have moved to another epoch since.
  if (out.epoch != session_epoch(out.user_id)) {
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
  // The account's record: without it the user does not exist (any more).
  std::string account;
  if (!account_file(record.user_id, account)) return -1;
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
