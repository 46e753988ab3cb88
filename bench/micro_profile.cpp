// Portal profile: reading a full page's ".portal" and its read-change-write
// under the lock, as every "show" and every changing command does.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/root.h"
#include "profile/profile.h"

namespace {

namespace fs = std::filesystem;

// A root with one user whose page holds `panels` panels with settings.
class BenchRoot {
 public:
  // Builds a throwaway data root: a directory from mkdtemp, exported as WEBMAIL_ROOT, holding one
  // user "bench" whose ".portal" has a first line followed by `panels` panels, all copies of one
  // MSG_LISTER panel with three settings.
  explicit BenchRoot(int panels) {
    char tmpl[] = "/tmp/webmail-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("WEBMAIL_ROOT", dir_.c_str(), 1);
    // Called after setenv, so that the root the platform code uses is the new directory.
    platform::reset_root_for_tests();
    fs::create_directories(dir_ / "etc");
    fs::create_directories(dir_ / "usr" / "bench");
    std::string text = "0\tTwoColLayout\t0\t0\t0\t0\t0\n";
    PortalPanel p;
    p.module = "MSG_LISTER";
    p.params[0] = "mbox=@";
    p.params[1] = "num=20";
    p.params[2] = "rss_link=https://www.example.org/news/feed.xml?lang=en&limit=20";
    for (int i = 1; i <= panels; ++i) {
      // Each panel gets its own id and order: for 4 panels the ids run 100001 to 100004 and the
      // orders "1" to "4".
      p.id = 100000 + i;
      p.order = std::to_string(i);
      text += portal::format_panel(p);
    }
    // The file is what BM_LoadProfile and BM_ChangeProfile read; the same text is kept in memory
    // so that BM_ParseProfile parses without touching the disk.
    platform::write_file_atomic((dir_ / "usr" / "bench" / ".portal").string(), text);
    text_ = text;
  }
  ~BenchRoot() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& text() const { return text_; }

 private:
  fs::path dir_;
  std::string text_;
};

void BM_ParseProfile(benchmark::State& state) {
  // Each run of an argument builds its own root, which is removed when the run ends.
  BenchRoot root(static_cast<int>(state.range(0)));
  std::vector<PortalPanel> panels;
  for (auto _ : state) {
    // Cleared each iteration, so every parse starts from an empty vector.
    panels.clear();
    portal::parse_profile(root.text(), panels);
    benchmark::DoNotOptimize(panels.data());
  }
}
BENCHMARK(BM_ParseProfile)->Arg(4)->Arg(16)->Arg(64);

void BM_LoadProfile(benchmark::State& state) {
  BenchRoot root(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    PortalProfile profile;
    portal_profile_init(std::string_view("bench"), &profile);
    // Passing 0 reads the profile without keeping a lock, unlike the 1 in BM_ChangeProfile.
    portal_profile_load(&profile, 0);
    benchmark::DoNotOptimize(profile.panels.data());
    portal_profile_free(&profile);
  }
}
BENCHMARK(BM_LoadProfile)->Arg(4)->Arg(16)->Arg(64);

// Locked read, one change, write back, unlock: the "setconf" path.
void BM_ChangeProfile(benchmark::State& state) {
  BenchRoot root(static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    PortalProfile profile;
    portal_profile_init(std::string_view("bench"), &profile);
    // With 1 the load keeps the file locked and returns its descriptor, negative when that fails,
    // and the loop then stops.
    const int fd = portal_profile_load(&profile, 1);
    if (fd < 0) {
      state.SkipWithError("cannot lock the profile");
      break;
    }
    // A new value each iteration, so that every save writes a changed profile.
    profile.panels.back().params[3] = "seen=" + std::to_string(++n);
    portal_profile_save(&profile, fd);
    // The lock is released only after the save, then the descriptor is closed.
    MFILE_Lock(fd, MFILE_LOCK_RELEASE);
    ::close(fd);
    portal_profile_free(&profile);
  }
}
BENCHMARK(BM_ChangeProfile)->Arg(4)->Arg(16)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
