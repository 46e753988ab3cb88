// Cost of a calendar range query against the cost of reading its year file
// once: a year file of 20,000 events (10.9 MB), 2,000 of them repeating
// daily from January on, asked for a week in June, the query the calendar
// panel makes with "recentday" 7 (about 14,400 entries).
//
//   build/bin/bench_calendar [--benchmark_filter=...]
//
// Budget: the query costs at most 2x reading the file once, whether it
// reads every record (BM_RangeGet7Days, the first query after the file
// changed) or the calendar's digest and the records of the week
// (BM_RangeGet7DaysDigest). Each reports the ratio to a read of the file
// after each query as the counter "x_read" (CPU time of both).
// The data root is a fresh directory under $TMPDIR, removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "calendar/calendar.h"
#include "calendar/calendar_write.h"
#include "calendar/tz.h"
#include "platform/files.h"
#include "platform/root.h"

namespace fs = std::filesystem;

namespace {

constexpr int kEvents = 20000;
constexpr int kDaily = 2000;
constexpr int kYear = 2027;

class BenchCalendar {
 public:
  BenchCalendar() {
    char tmpl[] = "/tmp/webmail-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("WEBMAIL_ROOT", dir_.c_str(), 1);
    platform::reset_root_for_tests();
    fs::create_directories(dir_ / "usr" / "bench");
    std::ofstream(dir_ / "usr" / "bench" / ".account") << "level=0\n";
    handle_ = CAL_Open("bench", "default");
    const int64_t jan1 = TZ_MakeTime(kYear, 1, 1, "00:00", "UTC", 0);
    std::vector<calendar::NewEvent> events(kEvents);
    for (int i = 0; i < kEvents; ++i) {
      calendar::NewEvent& e = events[static_cast<size_t>(i)];
      e.summary = "Event " + std::to_string(i);
      e.location = "Room " + std::to_string(i % 17);
      if (i < kDaily) {
        e.start = jan1 + (i % 30) * 86400 + (7 + i % 12) * 3600;
        e.repeat = 4;
        e.interval = 1;
      } else {
        e.start = jan1 + int64_t{i - kDaily} * (365 * 86400 / (kEvents - kDaily));
      }
      e.end = e.start + 3600;
    }
    if (!handle_ || !calendar::add_events(*handle_, events).ok()) {
      std::fprintf(stderr, "bench_calendar: cannot write the year file\n");
      std::exit(1);
    }
    path_ = calendar::year_file_path(*handle_, kYear);
    from_ = TZ_MakeTime(kYear, 6, 14, "00:00", "UTC", 0);
  }
  ~BenchCalendar() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const CalendarHandle& handle() const { return *handle_; }
  int64_t from() const { return from_; }
  // Open, size, one read into a fresh buffer, close: the least a reader of
  // the whole file does.
  size_t read_once() const {
    platform::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ::fstat(fd.get(), &st);
    const auto size = static_cast<size_t>(st.st_size);
    auto data = std::make_unique_for_overwrite<char[]>(size);
    if (!platform::pread_full(fd.get(), data.get(), size, 0)) std::abort();
    benchmark::DoNotOptimize(data.get());
    return size;
  }

 private:
  fs::path dir_;
  std::unique_ptr<CalendarHandle> handle_;
  std::string path_;
  int64_t from_ = 0;
};

BenchCalendar& data() {
  static BenchCalendar d;
  return d;
}

void BM_ReadYearFile(benchmark::State& state) {
  BenchCalendar& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(d.read_once());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.read_once()));
}
BENCHMARK(BM_ReadYearFile)->Unit(benchmark::kMillisecond);

// CPU time of this thread, in seconds: steadier than wall time on a
// machine that other jobs share.
double cpu_seconds() {
  timespec t {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One query after another, each followed by a read of the file outside the
// timed part (the yardstick, so that both see the same state of a shared
// machine). Reports the entries and the ratio "x_read".
void range_queries(benchmark::State& state) {
  BenchCalendar& d = data();
  size_t entries = 0;
  double spent = 0;
  double reading = 0;
  for (auto _ : state) {
    const double t0 = cpu_seconds();
    const auto block = CAL_RangeGet(d.handle(), d.from(), d.from() + 7 * 86400 - 1);
    entries = block ? block->count() : 0;
    benchmark::DoNotOptimize(block.get());
    const double t1 = cpu_seconds();
    spent += t1 - t0;
    state.PauseTiming();
    const double r0 = cpu_seconds();
    d.read_once();
    reading += cpu_seconds() - r0;
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["x_read"] = spent / reading;
}

// Every record of the file read and expanded: the query without a digest
// (the first after the file changed).
void BM_RangeGet7Days(benchmark::State& state) {
  calendar::set_digest_use(calendar::DigestUse::kOff);
  range_queries(state);
  calendar::set_digest_use(calendar::DigestUse::kOn);
}
BENCHMARK(BM_RangeGet7Days)->Unit(benchmark::kMillisecond);

// By the calendar's digest, made before the first timed query: only the
// records with an occurrence in the week are read.
void BM_RangeGet7DaysDigest(benchmark::State& state) {
  BenchCalendar& d = data();
  calendar::set_digest_use(calendar::DigestUse::kAlways);  // the file was just written
  (void)CAL_RangeGet(d.handle(), d.from(), d.from() + 7 * 86400 - 1);
  range_queries(state);
  calendar::set_digest_use(calendar::DigestUse::kOn);
}
BENCHMARK(BM_RangeGet7DaysDigest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
