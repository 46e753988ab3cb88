/*
 * Validates user names and domains, and maps user ids, domains and public sub-directories to paths
 * under the webmail root. Account lookups keep one cached entry tied to the request being served,
 * holding the account's home and, once read, its .account text. The cache is refilled when the
 * request or user changes and cleared by account_changed. The multi-domain switch decides both the
 * home layout and the normalized form of an id.
 */
#include "platform/users.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "platform/config.h"
#include "platform/files.h"
#include "platform/root.h"

namespace platform {
namespace {

bool name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // The cast keeps isalnum defined for bytes above 127.
  return std::isalnum(u) || c == '.' || c == '_' || c == '-' || c == '+';
}

// Sub-directories of public spaces: components separated by "/", each a valid name.
bool valid_sub_path(std::string_view sub) {
  // Empty components are allowed, so "a//b" and leading or trailing slashes pass. ".." fails
  // because valid_name rejects a leading dot.
  while (!sub.empty()) {
    const size_t slash = sub.find('/');
    const std::string_view part = sub.substr(0, slash);
    if (!part.empty() && !valid_name(part)) return false;
    if (slash == std::string_view::npos) break;
    sub.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace

// Allows 1 to 128 name characters, with no leading "." and no "..". Because "/" and "@" are not
// name characters, a valid name can never span directories.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), name_char);
}

std::string default_domain() {
  return conf_text("DEFAULT_DOMAIN");
}

bool split_user_id(std::string_view user_id, std::string& name, std::string& domain) {
  const size_t at = user_id.find('@');
  name = std::string(user_id.substr(0, at));
  // An id without "@" takes the default domain. "bob@" yields an empty domain and fails.
  domain = at == std::string_view::npos ? default_domain() : std::string(user_id.substr(at + 1));
  if (!valid_name(name) || !valid_name(domain)) return false;
  // A single-domain host keeps no domain directories: another domain is no
  // account of this host.
  if (!isMultiDomain() && at != std::string_view::npos && domain != default_domain()) return false;
  return true;
}

}  // namespace platform

std::string user_home(std::string_view user_id) {
  std::string name;
  std::string domain;
  if (!platform::split_user_id(user_id, name, domain)) return {};
  // With multiple domains the home is /webmail/usr/<domain>/<name>; otherwise it is
  // /webmail/usr/<name>, and both are resolved against the root.
  if (isMultiDomain()) return platform::resolve_path("/webmail/usr/" + domain + "/" + name);
  return platform::resolve_path("/webmail/usr/" + name);
}

namespace {

// The account found in the request being served: its home, and the text of
// its file once read.
struct FoundAccount {
  // A request number of 0 means the slot holds nothing.
  std::uint64_t request = 0;
  std::string user_id;
  std::string home;
  bool have_text = false;
  std::string text;
};

FoundAccount& found_account() {
  static FoundAccount found;
  return found;
}

FoundAccount* found_in_request(std::string_view user_id) {
  FoundAccount& found = found_account();
  const std::uint64_t request = platform::served_request();
  // When no request is being served (0), the cache is never used.
  return request != 0 && found.request == request && found.user_id == user_id ? &found : nullptr;
}

void note_found(std::string_view user_id, const std::string& home, const std::string* text) {
  const std::uint64_t request = platform::served_request();
  if (request == 0) return;
  FoundAccount& found = found_account();
  // A new request or user discards the old home and text. The same pair keeps what it has and may
  // gain text.
  if (found.request != request || found.user_id != user_id) {
    found.request = request;
    found.user_id = user_id;
    found.home = home;
    found.have_text = false;
  }
  if (text != nullptr) {
    found.text = *text;
    found.have_text = true;
  }
}

}  // namespace

bool platform::account_home(std::string_view user_id, std::string& home) {
  if (const FoundAccount* found = found_in_request(user_id)) {
    home = found->home;
    return true;
  }
  home = user_home(user_id);
  if (home.empty()) return false;
  struct stat st {};
  // The account exists only when its .account file can be stat'ed.
  if (::stat((home + "/.account").c_str(), &st) != 0) return false;
  note_found(user_id, home, nullptr);
  return true;
}

// Empties the slot, so the next lookup reads the files again.
void platform::account_changed() { found_account() = FoundAccount{}; }

bool platform::account_file(std::string_view user_id, std::string& text) {
  if (const FoundAccount* found = found_in_request(user_id); found != nullptr && found->have_text) {
    text = found->text;
    return true;
  }
  const std::string home = user_home(user_id);
  // An empty .account file still counts as found, since only a negative read fails.
  if (home.empty() || MFILE_Read(home + "/.account", text, 0) < 0) return false;
  note_found(user_id, home, &text);
  return true;
}

int user_exist(std::string_view user_id) {
  std::string home;
  return platform::account_home(user_id, home) ? 1 : 0;
}

int isMultiDomain() {
  return platform::conf_switch("MULTI_DOMAIN");
}

int GetDomainDir(std::string_view domain, std::string& out) {
  out.clear();
  if (!platform::valid_name(domain)) return -1;
  out = platform::resolve_path("/webmail/domains/" + std::string(domain));
  return 0;
}

// An absent or empty domain selects the shared public directory; otherwise the domain's own public
// directory is used. With create == 1 the directories are also made.
int GetPublicPath(OptStr domain, std::string_view sub, std::string& out, int create) {
  out.clear();
  if (!platform::valid_sub_path(sub)) return -1;
  std::string base;
  if (domain && !domain->empty()) {
    if (GetDomainDir(*domain, base) != 0) return -1;
    base += "/public";
  } else {
    base = platform::resolve_path("/webmail/public");
  }
  while (!sub.empty() && sub.front() == '/') sub.remove_prefix(1);
  while (!sub.empty() && sub.back() == '/') sub.remove_suffix(1);
  // Surrounding slashes are trimmed first, so "/a/b/" becomes base + "/a/b".
  out = sub.empty() ? base : base + "/" + std::string(sub);
  if (create == 1 && platform::make_dirs(out, 0700) != 0) return -1;
  return 0;
}

int MUSER_IDNormalize(std::string_view user_id, std::string_view domain, std::string& out) {
  out.clear();
  std::string id(user_id);
  std::transform(id.begin(), id.end(), id.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  const size_t at = id.find('@');
  std::string name = id.substr(0, at);
  std::string dom = at == std::string::npos ? std::string(domain) : id.substr(at + 1);
  std::transform(dom.begin(), dom.end(), dom.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (dom.empty()) dom = platform::default_domain();
  if (!platform::valid_name(name) || !platform::valid_name(dom)) return -1;
  out = isMultiDomain() ? name + "@" + dom : name;
  return 0;
}
