// Cost of reading one stored message for display. The reading program
// answers one request per process, so what counts is one read of a 100 KB
// message (text, HTML and a base64 attachment) plus GMime's set-up, which
// the first read in a process pays: "fresh_process" measures exactly that,
// in a forked child. The hostile shapes must cost time in proportion to
// their size.
//
//   build/bin/bench_message [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#include "message/message.h"

namespace {

// `unit` repeated to at least `size` bytes (whole units: a text is never
// cut inside a character or an escape).
std::string repeated(std::string_view unit, size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  return s;
}

std::string base64_lines(size_t bytes) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes / 3; ++i) {
    out += a[(i * 7) % 64];
    out += a[(i * 11) % 64];
    out += a[(i * 13) % 64];
    out += a[(i * 17) % 64];
    if ((i + 1) % 19 == 0) out += "\r\n";
  }
  return out + "\r\n";
}

// About 100 KB: a quoted-printable UTF-8 text, its HTML, a 36 KB attachment.
const std::string& message_100k() {
  static const std::string m = [] {
    std::string s =
        "Return-Path: <alice@example.com>\r\n"
        "Received: from mx.example.com by mail.example.net; Tue, 01 Jul 2025 10:20:30 +0200\r\n"
        "From: =?UTF-8?Q?Al=C3=AFce_Example?= <alice@example.com>\r\n"
        "To: Bob <bob@example.net>, carol@example.net\r\n"
        "Cc: \"Team, the\" <team@example.net>\r\n"
        "Subject: =?UTF-8?B?UXVhcnRlcmx5IHJlcG9ydCDigJQgZmluYWw=?=\r\n"
        "Date: Tue, 01 Jul 2025 10:20:30 +0200\r\n"
        "Message-ID: <abc123@example.com>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"==mixed==\"\r\n\r\n"
        "--==mixed==\r\n"
        "Content-Type: multipart/alternative; boundary=\"==alt==\"\r\n\r\n"
        "--==alt==\r\n"
        "Content-Type: text/plain; charset=UTF-8\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    s += repeated("Gr=C3=BC=C3=9Fe aus M=C3=BCnchen, the figures are attached. =\r\n", 30000) + "\r\n";
    s += "--==alt==\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    s += "<html><body>" + repeated("<p>Grüße aus München, the <b>figures</b> are attached.</p>\r\n", 30000) +
         "</body></html>\r\n";
    s += "--==alt==--\r\n--==mixed==\r\n"
         "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n";
    s += base64_lines(36000);
    s += "--==mixed==--\r\n";
    return s;
  }();
  return m;
}

void BM_Read100K(benchmark::State& state) {
  const std::string& m = message_100k();
  for (auto _ : state) {
    message::View v;
    if (!message::read_message(m, v).ok() || v.attachments.size() != 1) state.SkipWithError("not read");
    benchmark::DoNotOptimize(v.text_body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
  state.counters["message_bytes"] = static_cast<double>(m.size());
}
BENCHMARK(BM_Read100K)->Unit(benchmark::kMicrosecond);

void BM_Extract100K(benchmark::State& state) {
  const std::string& m = message_100k();
  for (auto _ : state) {
    message::Attachment meta;
    std::string data;
    if (!message::extract_attachment(m, 0, meta, data).ok()) state.SkipWithError("not found");
    benchmark::DoNotOptimize(data.data());
  }
}
BENCHMARK(BM_Extract100K)->Unit(benchmark::kMicrosecond);

// The first read in a new process: GMime's set-up included (the process's
// own start is not: that is bench/run-cgi-bench.sh's part).
void BM_Read100KFreshProcess(benchmark::State& state) {
  const std::string& m = message_100k();
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
      const auto t0 = std::chrono::steady_clock::now();
      message::View v;
      const bool ok = message::read_message(m, v).ok();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const ssize_t w = write(fds[1], &s, sizeof s);
      _exit(ok && w == sizeof s ? 0 : 1);
    }
    double seconds = 0;
    const ssize_t r = read(fds[0], &seconds, sizeof seconds);
    close(fds[0]);
    close(fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (r != sizeof seconds || status != 0) state.SkipWithError("child failed");
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_Read100KFreshProcess)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// Hostile shapes: time in proportion to the size.
void BM_Hostile(benchmark::State& state, std::string_view head, std::string_view unit, std::string_view tail) {
  const std::string m = std::string(head) + repeated(unit, static_cast<size_t>(state.range(0))) + std::string(tail);
  for (auto _ : state) {
    message::View v;
    if (!message::read_message(m, v).ok()) state.SkipWithError("not read");
    benchmark::DoNotOptimize(v.notices.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
  state.SetComplexityN(static_cast<int64_t>(m.size()));
}
BENCHMARK_CAPTURE(BM_Hostile, many_parts, "Content-Type: multipart/mixed; boundary=b\n\n",
                  "--b\nContent-Type: image/gif\n\nx\n", "")
    ->Range(64 << 10, 4 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Hostile, address_list, "To: ", "a\"b<c,d(e =?x?Q?y?= ", "\n\nbody\n")
    ->Range(64 << 10, 4 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Hostile, header_lines, "", "X-A: b\n", "\nbody\n")
    ->Range(64 << 10, 4 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Hostile, delimiter_like_lines, "Content-Type: multipart/mixed; boundary=\"-----\"\n\n",
                  "----------\n", "")
    ->Range(64 << 10, 4 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Hostile, base64_garbage, "Content-Transfer-Encoding: base64\n\n", "!*~a", "")
    ->Range(64 << 10, 4 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
