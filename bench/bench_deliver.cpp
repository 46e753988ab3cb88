// Cost of reading a delivered message's header when a sender makes it as
// costly as it can: a subject of "=?a?Q?x" repeated, where every "=?" looks
// like the start of an encoded word and none is one; and, for comparison,
// a subject of real encoded words. The decoder takes the whole subject
// (no cut), so its time must grow in proportion to the size. A whole message
// goes through the limits of an ordinary delivery: its subject is cut to
// 16 KiB, and its sender and address lists are never parsed at length.
//
//   build/bin/bench_deliver [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "parse.h"
#include "platform/charset.h"

namespace {

std::string repeated(std::string_view unit, size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  s.resize(size);
  return s;
}

void BM_DecodeSubject(benchmark::State& state, std::string_view unit) {
  const std::string subject = repeated(unit, static_cast<size_t>(state.range(0)));
  std::string text;
  int charset = 0;
  for (auto _ : state) {
    deliver::decode_subject(subject, MLC_UNKNOWN, MLC_UTF8, text, charset, subject.size());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK_CAPTURE(BM_DecodeSubject, not_words, std::string_view("=?a?Q?x"))
    ->Arg(100 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_DecodeSubject, words, std::string_view("=?UTF-8?Q?caf=C3=A9?= "))
    ->Arg(100 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_ParseMessage(benchmark::State& state, std::string_view field, std::string_view unit) {
  const std::string message = std::string(field) + ": " + repeated(unit, static_cast<size_t>(state.range(0))) +
                              "\r\nFrom: a@b.example\r\nSubject: s\r\n\r\nbody\r\n";
  deliver::ParsedMessage parsed;
  for (auto _ : state) {
    deliver::parse_message(message, MLC_UTF8, parsed);
    benchmark::DoNotOptimize(parsed.subject.data());
  }
}
BENCHMARK_CAPTURE(BM_ParseMessage, subject, std::string_view("Subject"), std::string_view("=?a?Q?x"))
    ->Arg(100 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseMessage, from, std::string_view("From"), std::string_view("a,"))
    ->Arg(100 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseMessage, to, std::string_view("To"), std::string_view("a,"))
    ->Arg(100 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
