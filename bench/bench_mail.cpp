// Cost of what the message list and the folder summaries do per request:
// listing the newest messages of a folder and counting folders, for a folder
// of 10 and one of 100,000 messages; and of delivering into each. First, what
// the first charset conversions cost a fresh process (a CGI request).
//
//   build/bin/bench_mail [--benchmark_filter=...]
//
// The data root is a fresh directory under $TMPDIR, removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "platform/charset.h"
#include "platform/folder.h"
#include "platform/mail_format.h"
#include "platform/mbx.h"
#include "platform/root.h"

namespace fs = std::filesystem;
namespace fmt = platform::mailfmt;
namespace be = platform::be;

namespace {

constexpr std::string_view kUser = "bench";

std::string folder_for(int64_t size) { return size <= 10 ? "@.small" : "@.big"; }

// Writes a folder's index with `count` entries straight through the record
// layout (delivering 100,000 messages one by one would only measure the disk)
// and copies its counters into the folder list.
void write_index(const std::string& folder, uint32_t count) {
  const std::string dir = platform::folder_dir(kUser, folder);
  fs::create_directories(dir + "/new");
  fs::create_directories(dir + "/cur");
  fs::create_directories(dir + "/tmp");
  std::string data(fmt::IndexHeader::kSize + size_t{count} * fmt::Entry::kSize, '\0');
  be::Bytes<fmt::IndexHeader::kSize> h{};
  be::put_raw<fmt::IndexHeader::Magic>(h, fmt::IndexHeader::kMagic);
  be::put<fmt::IndexHeader::Version>(h, fmt::IndexHeader::kVersion);
  be::put<fmt::IndexHeader::EntrySize>(h, fmt::Entry::kSize);
  be::put<fmt::IndexHeader::HeaderSize>(h, fmt::IndexHeader::kSize);
  be::put<fmt::IndexHeader::Records>(h, count);
  be::put<fmt::IndexHeader::Messages>(h, count);
  be::put<fmt::IndexHeader::Unread>(h, count);
  be::put<fmt::IndexHeader::Fresh>(h, count);
  be::put<fmt::IndexHeader::Bytes>(h, uint64_t{count} * 4096);
  be::put<fmt::IndexHeader::NextUid>(h, count + 1);
  std::copy(h.begin(), h.end(), data.begin());
  for (uint32_t i = 0; i < count; ++i) {
    be::Bytes<fmt::Entry::kSize> e{};
    be::put<fmt::Entry::Uid>(e, i + 1);
    be::put<fmt::Entry::Size>(e, 4096);
    be::put<fmt::Entry::SubjectCharset>(e, MLC_BIG5);
    be::put<fmt::Entry::Arrival>(e, 1700000000 + i);
    be::put_text<fmt::Entry::FileName>(e, "1700000000.M000000P1R" + std::to_string(i) + ".bench");
    be::put_text<fmt::Entry::Subject>(e, "\xb4\xfa\xb8\xd5 message " + std::to_string(i));
    std::copy(e.begin(), e.end(), data.begin() + static_cast<long>(fmt::IndexHeader::kSize + size_t{i} * fmt::Entry::kSize));
  }
  std::ofstream(dir + "/" + std::string(fmt::kIndexName), std::ios::binary) << data;
  platform::FolderCounters c;
  c.messages = c.unread = c.fresh = count;
  c.bytes = uint64_t{count} * 4096;
  platform::folder_counters_store(kUser, folder, c);
}

class Root {
 public:
  Root() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/webmail-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    ::setenv("WEBMAIL_ROOT", dir_.c_str(), 1);
    platform::reset_root_for_tests();
    fs::create_directories(dir_ + "/etc");
    fs::create_directories(dir_ + "/log");
    fs::create_directories(dir_ + "/usr/bench");
    std::ofstream(dir_ + "/usr/bench/.account") << "level=0\n";
    platform::folder_add(kUser, "@.small", "Small", MLC_UTF8, 0);
    platform::folder_add(kUser, "@.big", "Big", MLC_UTF8, 0);
    write_index("@.small", 10);
    write_index("@.big", 100000);
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

Root& root() {
  static Root r;
  return r;
}

struct Subject {
  std::string_view text;
  int charset;
};
constexpr Subject kFourSubjects[] = {
    {"\xb4\xfa\xb8\xd5 \xb6\x6c\xa5\xf3 Re: meeting", MLC_BIG5},
    {"\xb2\xe2\xca\xd4\xd3\xca\xbc\xfe \x81\x30\x89\x38 weekly", MLC_GB18030},
    {"\x83\x65\x83\x58\x83\x67\x82\xc5\x82\xb7 schedule", MLC_SHIFT_JIS},
    {"R\xe9sum\xe9 \x96 caf\xe9 \x80 50", MLC_WINDOWS_1252},
};
constexpr Subject kJisSubject[] = {
    {"\x1b$B%F%9%H$N7oL>\x1b(B Re: \x1b$B2q5D\x1b(B", MLC_ISO_2022_JP},
};

// A fresh process (forked before this process has converted anything) that
// converts short subjects to UTF-8 (one in each of Big5, GB18030, Shift_JIS
// and Windows-1252, or one in ISO-2022-JP), against one that reads the same
// bytes as UTF-8 (no charset involved): the difference is what the first
// conversions cost a request. Wall time of fork to exit.
void BM_FreshProcess(benchmark::State& state, std::span<const Subject> subjects, bool convert) {
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::array<char, 256> out{};
      int total = 0;
      for (const auto& s : subjects) total += MLC_Text2UEnc(s.text, out, convert ? s.charset : MLC_UTF8, MLC_UTF8);
      ::_exit(total <= 0 ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("child failed");
  }
}
// Registered before every other benchmark, so that the parent has not
// converted anything yet when these run.
BENCHMARK_CAPTURE(BM_FreshProcess, as_utf8, kFourSubjects, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FreshProcess, four_subjects, kFourSubjects, true)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FreshProcess, iso_2022_jp, kJisSubject, true)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What the message list panel does for its $lpMsg loop: open, fetch the n
// newest, make each message's id and convert its subject.
void BM_ListNewest6(benchmark::State& state) {
  root();
  const std::string folder = folder_for(state.range(0));
  std::array<char, 64> id{};
  std::array<char, 512> subject{};
  for (auto _ : state) {
    MBX_Handle h;
    std::vector<MBX_IdxEntry> list;
    int count = 0;
    if (MBX_Open(h, kUser, folder, MBX_READ) != 0) state.SkipWithError("open failed");
    MBX_IdxListGet(h, 0, 5, 1, list, count);
    MBX_Close(h);
    for (const auto& e : list) {
      MBX_MsgIDGen(e, id);
      MLC_Text2UEnc(e.subject(), subject, e.subject_charset(), MLC_UTF8);
    }
    if (count != 6) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(subject);
  }
}
BENCHMARK(BM_ListNewest6)->Arg(10)->Arg(100000);

// Counting one folder: its record and its counters.
void BM_CountFolder(benchmark::State& state) {
  root();
  const std::string folder = folder_for(state.range(0));
  for (auto _ : state) {
    int messages = 0, unread = 0, fresh = 0, kb = 0;
    count_mails2(kUser, folder_get(kUser, folder), messages, unread, fresh, kb, 0);
    if (messages != state.range(0)) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(kb);
  }
}
BENCHMARK(BM_CountFolder)->Arg(10)->Arg(100000);

// What the mailbox summary and capacity panels do: every folder counted
// (the 5 system folders, the 10-message and the 100,000-message folder).
void BM_CountAllFolders(benchmark::State& state) {
  root();
  for (auto _ : state) {
    int count = 0;
    auto folders = folder_load_all(kUser, count, 0, 0, 0);
    long total = 0;
    for (const auto& f : folders) {
      int messages = 0, unread = 0, fresh = 0, kb = 0;
      count_mails2(kUser, f, messages, unread, fresh, kb, 0);
      total += messages;
    }
    if (total != 100010) state.SkipWithError("wrong total");
    folder_unload_all(folders);
  }
}
BENCHMARK(BM_CountAllFolders);

// One delivery (Maildir file, index entry, counters, with the syncs).
void BM_Deliver(benchmark::State& state) {
  root();
  const std::string folder = folder_for(state.range(0));
  const std::string message = "From: a@b.example\nSubject: bench\n\n" + std::string(2000, 'x') + "\n";
  MBX_NewMessage info;
  info.subject = "bench";
  info.subject_charset = MLC_UTF8;
  for (auto _ : state)
    if (MBX_MsgAppend(kUser, folder, message, info) != 0) state.SkipWithError("delivery failed");
}
BENCHMARK(BM_Deliver)->Arg(10)->Arg(100000)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
