// Sign-in statistics over the records of userlogin.log (login_record.h):
// how often each client network (B class: the first two octets; C class:
// the first three), each exact address and each country occurs among the
// user's recent sign-ins, and from the B-class shares a suspicion level for
// an address. Built for one request, questioned, freed.
//
// Addresses are numbers as in platform::LoginRecord (10.1.2.3 is 0x0A010203).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/login_record.h"

// One counted key: a network or an address, and how often it occurred.
struct LSTAT_Entry {
  uint32_t key = 0;
  int count = 0;
};

struct LSTAT_CountryEntry {
  std::string code;    // at most 31 bytes
  std::string region;  // at most 63 bytes
  int count = 0;
};

// Each list keeps its entries in the order of their first appearance and
// holds at most LSTAT_CAPACITY of them; an address whose key does not fit
// any more is not counted.
inline constexpr size_t LSTAT_CAPACITY = 400;

struct LoginStatistic {
  std::vector<LSTAT_Entry> b_class;  // key: the address with its last two octets 0
  std::vector<LSTAT_Entry> c_class;  // key: the address with its last octet 0
  std::vector<LSTAT_Entry> match;    // key: the whole address
  std::vector<LSTAT_CountryEntry> country;
  int total = 0;  // records counted
};

enum LSTAT_Kind { LSTAT_B_CLASS = 1, LSTAT_C_CLASS = 2, LSTAT_MATCH = 3, LSTAT_COUNTRY = 4 };

// Heavy suspicion: an address of a network that is rare among the user's
// sign-ins (below 30 % of them) asked about for a web sign-in.
inline constexpr int LSTAT_HEAVY_SUSPICION = 7;
// Types from this value on are web sign-ins (docs/login-log.md); only they
// are diagnosed with the heavy rule.
inline constexpr int LSTAT_WEB_TYPE = 64;

// Empties the statistic and counts the records in order (LSTAT_Add). 0; -1
// without a statistic.
int LSTAT_Build(LoginStatistic* statistic, std::span<const platform::LoginRecord> records);
// Counts one record: its first address, and its second when it has one,
// into the B-class, C-class, match and country lists; then one more to the
// total (once per record). 0; -1 without a statistic; -2 for an empty
// record (type 0) or one without a first address (nothing counted).
int LSTAT_Add(LoginStatistic* statistic, const platform::LoginRecord& record);
// Counts one address into one list. 0 when counted, -1 when not (a full
// list, an unknown kind, or no country for the address).
int LSTAT_Count(LoginStatistic& statistic, uint32_t address, LSTAT_Kind kind);
// The country of an address. None is known: both are cleared and the result
// is false, so the country list stays empty.
bool LSTAT_CountryLookup(uint32_t address, std::string& code, std::string& region);
// The suspicion level of an address, 0 (usual) to 7 (heavy suspicion), from
// the share of its B-class network among the counted sign-ins; 7 at once
// for a web sign-in type whose network has a share below 30. 0 for the
// address 0, for a network not in the statistic and for an empty statistic;
// -1 without a statistic.
int LSTAT_Diagnose(const LoginStatistic* statistic, uint32_t address, int type);
// Releases the lists. 0; -1 without a statistic.
int LSTAT_Free(LoginStatistic* statistic);
