#include "platform/password.h"

#include <sodium.h>

#include <map>
#include <string>

#include "platform/config.h"
#include "platform/files.h"
#include "platform/session.h"
#include "platform/users.h"

namespace platform {
namespace {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string account_path(std::string_view user_id) {
  const std::string home = user_home(user_id);
  return home.empty() ? std::string() : home + "/.account";
}

// Rewrites one key of the account file, keeping the others in their order.
int account_set(std::string_view user_id, std::string_view key, std::string_view value) {
  const std::string path = account_path(user_id);
  if (path.empty()) return -1;
  // Held from the read to the rename, so that no other change of the file
  // made at the same time is lost.
  FileUpdate file(path);
  if (!file.ok() || !file.existed()) return -1;
  const std::string& text = file.text();
  std::string out;
  bool replaced = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (line.substr(0, key.size() + 1) == std::string(key) + "=") {
      if (!replaced) out += std::string(key) + "=" + std::string(value) + "\n";
      replaced = true;
    } else {
      out += std::string(line) + "\n";
    }
  }
  if (!replaced) out += std::string(key) + "=" + std::string(value) + "\n";
  const int rc = file.commit(out, 0600);
  account_changed();
  return rc;
}

}  // namespace

int password_hash(std::string_view password, std::string& out) {
  out.clear();
  if (!sodium_ready()) return -1;
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return -1;
  out = hash;
  return 0;
}

int password_set(std::string_view user_id, std::string_view password, std::string_view keep_session) {
  if (!user_exist(user_id)) return -1;
  std::string hash;
  if (password_hash(password, hash) != 0) return -1;
  if (account_set(user_id, "password", hash) != 0) return -1;
  // After the new hash is in place: a sign-in that checked the old password
  // either opened its session before this (and it is ended here) or finds
  // the epoch changed and opens none (session_open's expected epoch).
  return session_revoke_user(user_id, keep_session) < 0 ? -1 : 0;
}

int password_verify(std::string_view user_id, std::string_view password) {
  if (!sodium_ready()) return 0;
  std::string stored;
  const std::string path = account_path(user_id);
  if (!path.empty() && user_exist(user_id)) {
    std::string text;
    MFILE_Read(path, text, 0);
    const auto values = parse_key_values(text);
    if (auto it = values.find("password"); it != values.end()) stored = it->second;
  }
  if (stored.empty()) {
    // Spend the same effort for unknown accounts, so timing tells nothing.
    unsigned char key[32];
    unsigned char salt[crypto_pwhash_SALTBYTES] = {};
    const int spent = crypto_pwhash(key, sizeof key, password.data(), password.size(), salt,
                  crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                  crypto_pwhash_ALG_ARGON2ID13);
    (void)spent;
    return 0;
  }
  return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0 ? 1 : 0;
}

}  // namespace platform
