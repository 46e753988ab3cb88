// userlogin.log content and the sign-in statistics over it: any bytes give
// at most 200 records, lists within their bounds, and a level of 0 to 7 for
// every address asked about.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "maildata/login_stat.h"
#include "platform/login_record.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto records = platform::login_records_parse(bytes);
  check(records.size() == std::min<size_t>(platform::loginlog::kRecords, size / platform::loginlog::Record::kSize));
  for (size_t p = 0; p < records.size(); ++p) {
    const auto raw = platform::login_record_encode(records[p]);
    // What the layout names survives a round trip.
    check(platform::login_record_decode(raw) == records[p]);
    check(raw[0] == data[p * 16] && raw[4] == data[p * 16 + 4] && raw[15] == data[p * 16 + 15]);
  }

  LoginStatistic statistic;
  check(LSTAT_Build(&statistic, records) == 0);
  int counted = 0;
  for (const auto& r : records) counted += r.type != 0 && r.first != 0;
  check(statistic.total == counted);
  for (const auto* list : {&statistic.b_class, &statistic.c_class, &statistic.match}) {
    check(list->size() <= LSTAT_CAPACITY);
    long sum = 0;
    for (const auto& e : *list) sum += e.count;
    check(sum <= 2L * statistic.total);
  }
  check(statistic.country.empty());
  for (const auto& r : records) {
    const int level = LSTAT_Diagnose(&statistic, r.first, r.type);
    check(level >= 0 && level <= LSTAT_HEAVY_SUSPICION);
    check(LSTAT_Diagnose(&statistic, r.second, 1) <= 7);
  }
  check(LSTAT_Free(&statistic) == 0 && statistic.total == 0 && statistic.b_class.empty());
  return 0;
}
