/*
 * Tallies the addresses of login records into B-class, C-class, exact-address and country lists,
 * then rates an address by its B-class share. LSTAT_Build resets the statistic and adds each
 * record. LSTAT_Add counts a record's first address, and its second when nonzero, under all four
 * kinds, then raises total once. LSTAT_Diagnose reads the B-class list against that total. Each
 * list holds at most LSTAT_CAPACITY entries: new keys past it are dropped, while known keys still
 * count.
 */
#include "maildata/login_stat.h"

#include <algorithm>

namespace {

constexpr size_t kCodeLimit = 31;
constexpr size_t kRegionLimit = 63;

// Example: 0xC0A80507 gives the B key 0xC0A80000 and the C key 0xC0A80500; LSTAT_MATCH keeps the
// whole address.
uint32_t key_of(uint32_t address, LSTAT_Kind kind) {
  switch (kind) {
    case LSTAT_B_CLASS: return address & 0xFFFF0000U;
    case LSTAT_C_CLASS: return address & 0xFFFFFF00U;
    default: return address;
  }
}

std::vector<LSTAT_Entry>* list_of(LoginStatistic& s, LSTAT_Kind kind) {
  switch (kind) {
    case LSTAT_B_CLASS: return &s.b_class;
    case LSTAT_C_CLASS: return &s.c_class;
    case LSTAT_MATCH: return &s.match;
    default: return nullptr;
  }
}

// Levels by B-class share: 35 % or more is usual (0); each 5 % less is one
// level more, below 5 % is 7.
int level_of_share(long share) {
  if (share >= 35) return 0;
  if (share < 5) return 7;
  // Example: a share of 17 gives 7 - 3 = 4, and a share of 34 gives 1.
  return static_cast<int>(7 - share / 5);
}

}  // namespace

bool LSTAT_CountryLookup(uint32_t /*address*/, std::string& code, std::string& region) {
  code.clear();
  region.clear();
  return false;
}

int LSTAT_Count(LoginStatistic& statistic, uint32_t address, LSTAT_Kind kind) {
  if (kind == LSTAT_COUNTRY) {
    std::string code;
    std::string region;
    LSTAT_CountryLookup(address, code, region);
    // Code and region are cut to kCodeLimit and kRegionLimit bytes before matching, so longer
    // names that share that prefix land in one entry.
    if (code.empty()) return -1;
    code.resize(std::min(code.size(), kCodeLimit));
    region.resize(std::min(region.size(), kRegionLimit));
    auto& list = statistic.country;
    for (auto& e : list) {
      if (e.code == code && e.region == region) {
        ++e.count;
        return 0;
      }
    }
    if (list.size() >= LSTAT_CAPACITY) return -1;
    list.push_back({std::move(code), std::move(region), 1});
    return 0;
  }
  std::vector<LSTAT_Entry>* list = list_of(statistic, kind);
  if (!list) return -1;
  const uint32_t key = key_of(address, kind);
  for (auto& e : *list) {
    if (e.key == key) {
      ++e.count;
      return 0;
    }
  }
  if (list->size() >= LSTAT_CAPACITY) return -1;
  list->push_back({key, 1});
  return 0;
}

int LSTAT_Add(LoginStatistic* statistic, const platform::LoginRecord& record) {
  if (!statistic) return -1;
  // A rejected record counts nothing and leaves total unchanged.
  if (record.type == 0 || record.first == 0) return -2;
  for (const uint32_t address : {record.first, record.second}) {
    if (address == 0) continue;
    for (const LSTAT_Kind kind : {LSTAT_B_CLASS, LSTAT_C_CLASS, LSTAT_MATCH, LSTAT_COUNTRY})
      LSTAT_Count(*statistic, address, kind);
  }
  ++statistic->total;
  return 0;
}

int LSTAT_Build(LoginStatistic* statistic, std::span<const platform::LoginRecord> records) {
  if (!statistic) return -1;
  *statistic = LoginStatistic{};
  for (auto* list : {&statistic->b_class, &statistic->c_class, &statistic->match})
    list->reserve(std::min(LSTAT_CAPACITY, 2 * records.size()));
  for (const auto& r : records) (void)LSTAT_Add(statistic, r);  // empty slots count nothing
  return 0;
}

int LSTAT_Diagnose(const LoginStatistic* statistic, uint32_t address, int type) {
  if (!statistic) return -1;
  // Shares are of the records counted; with none counted nothing is known.
  if (address == 0 || statistic->total <= 0) return 0;
  const uint32_t key = key_of(address, LSTAT_B_CLASS);
  const auto it = std::find_if(statistic->b_class.begin(), statistic->b_class.end(),
                               [key](const LSTAT_Entry& e) { return e.key == key; });
  if (it == statistic->b_class.end()) return 0;
  // A second address of a record counts too, so shares can add up to more
  // than 100.
  const long share = static_cast<long>(it->count) * 100 / statistic->total;
  // Types from LSTAT_WEB_TYPE up with a share under 30 skip the graded levels.
  if (type >= LSTAT_WEB_TYPE && share < 30) return LSTAT_HEAVY_SUSPICION;
  return level_of_share(share);
}

int LSTAT_Free(LoginStatistic* statistic) {
  if (!statistic) return -1;
  *statistic = LoginStatistic{};
  return 0;
}
