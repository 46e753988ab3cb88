// Service levels and administrative privileges.
//
// Levels: each account has a level number (its ".account" "level=" line,
// default 0). /webmail/etc/level.conf maps "LEVEL_<n>=<privilege bits>" (hex
// with 0x, or decimal); a level not listed there grants DEFAULT_LEVEL_PRIVS.
// Privilege codes (such as "220" or "320") are granted per user and domain in
// /webmail/etc/privilege.list, one "user<TAB>domain<TAB>code" per line; the
// domain "*" grants the code in every domain and "" (an empty field) the
// host-wide privilege.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
// The levels' privileges.
inline constexpr std::string_view kLevelConf = "/webmail/etc/level.conf";
}  // namespace platform

int ReadUserLevel(std::string_view user_id);
// Non-zero when the level grants the privilege bit.
int level_priv_check(int level, uint32_t bit);
// Non-zero when the service-level word has the bit.
int level_user_check(uint32_t level_word, uint32_t bit);

struct MAA_FCL {
  struct Grant {
    std::string user, domain, code;
  };
  std::vector<Grant> grants;
};
int MAA_FCLLoad(MAA_FCL& list);
void MAA_FCLClose(MAA_FCL& list);
// 1 when the user holds the code in the domain (or host-wide when domain is
// empty), else 0.
int MAU_PrivilegeCheck(const MAA_FCL& list, std::string_view user, std::string_view domain,
                       std::string_view code);
int MAU_PrivilegeCheckByUID(std::string_view user, std::string_view domain, std::string_view code);
