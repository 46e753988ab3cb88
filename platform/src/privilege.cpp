/*
 * Answers privilege questions from three sources: the "level" key of a user's account file,
 * per-level privilege bits in the level configuration, and a tab-separated grant list.
 * ReadUserLevel gives a level, level_priv_check turns a level into a bit word and tests it, and
 * MAA_FCLLoad fills a grant list that MAU_PrivilegeCheck searches. MAU_PrivilegeCheckByUID loads,
 * checks and clears a list on every call. Every failure to read answers 0, which the checks treat
 * as no privilege.
 */
#include "platform/privilege.h"

#include <string>

#include "platform/config.h"
#include "platform/files.h"
#include "platform/users.h"

namespace {

using platform::kLevelConf;
constexpr std::string_view kPrivilegeList = "/webmail/etc/privilege.list";

// Privilege bits: hex with "0x", else decimal.
uint32_t parse_bits(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  // Taken only when at least one character follows "0x"; "0x" alone falls to the decimal branch.
  // Example: "0x1F" gives 31.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint32_t v = 0;
    // Stops at the first character that is not a hex digit. Only the low 32 bits remain, so with
    // more than eight digits only the last eight count.
    for (const char c : text.substr(2)) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    return v;
  }
  // The long result is cast to 32 bits.
  return static_cast<uint32_t>(MSTR_ToLong(text));
}

}  // namespace

int ReadUserLevel(std::string_view user_id) {
  std::string account;
  // A missing or empty account file means level 0.
  if (!platform::account_file(user_id, account) || account.empty()) return 0;
  const auto values = platform::parse_key_values(account);
  const auto it = values.find("level");
  if (it == values.end()) return 0;
  const long level = MSTR_ToLong(std::string_view(it->second));
  // Negative levels count as 0.
  return level < 0 ? 0 : static_cast<int>(level);
}

int level_priv_check(int level, uint32_t bit) {
  // Example: level 3 is looked up as "LEVEL_3".
  OptStr bits = file_env(kLevelConf, "LEVEL_" + std::to_string(level));
  // The default applies only when the level's own key is absent.
  if (!bits) bits = file_env(kLevelConf, "DEFAULT_LEVEL_PRIVS");
  if (!bits) return 0;
  // When bit has several bits set, any one of them present in the word gives 1.
  return (parse_bits(*bits) & bit) != 0 ? 1 : 0;
}

int level_user_check(uint32_t level_word, uint32_t bit) { return (level_word & bit) != 0 ? 1 : 0; }

int MAA_FCLLoad(MAA_FCL& list) {
  list.grants.clear();
  std::string text;
  // The grant list is already cleared, so a read failure leaves it empty.
  if (MFILE_Read(kPrivilegeList, text, 1) < 0) return -1;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Tolerates CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // A line needs at least two tabs: user, domain, then the code, which is everything after the
    // second tab. Shorter lines are skipped without error.
    const size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    const size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    list.grants.push_back({std::string(line.substr(0, t1)), std::string(line.substr(t1 + 1, t2 - t1 - 1)),
                           std::string(line.substr(t2 + 1))});
  }
  return 0;
}

void MAA_FCLClose(MAA_FCL& list) { list.grants.clear(); }

int MAU_PrivilegeCheck(const MAA_FCL& list, std::string_view user, std::string_view domain,
                       std::string_view code) {
  // An empty user or code never matches, even against a grant line with empty fields.
  if (user.empty() || code.empty()) return 0;
  for (const auto& g : list.grants) {
    if (g.user != user || g.code != code) continue;
    // A grant with domain "*" matches every domain.
    if (g.domain == domain || g.domain == "*") return 1;
  }
  return 0;
}

int MAU_PrivilegeCheckByUID(std::string_view user, std::string_view domain, std::string_view code) {
  MAA_FCL list;
  // An unreadable list denies.
  if (MAA_FCLLoad(list) != 0) return 0;
  const int result = MAU_PrivilegeCheck(list, user, domain, code);
  MAA_FCLClose(list);
  return result;
}
