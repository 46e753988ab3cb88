// Template engine: parsing the shipped page templates and rendering the
// message list fragment with a full panel of messages.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/oml.h"
#include "platform/output.h"

namespace {

// Reads a shipped template from the source tree; a missing file gives an empty string, which
// BM_Parse reports as an error.
std::string shipped(const char* name) {
  std::ifstream in(std::string(WEBMAIL_SOURCE_DIR) + "/templates/default/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The variables the templates may use, each with its kind and a value string; all three templates
// are parsed against this one table.
constexpr OML_Decl kMsgListDecls[] = {
    {"$ifConfiguration", OML_IF, "2"}, {"$ifParam", OML_IF, "2"},      {"$ifNoEntry", OML_IF, "2"},
    {"$ifSetFdr", OML_IF, "2"},        {"$ifNumber", OML_IF, "2"},     {"$nNumber", OML_INT, "0"},
    {"$nModuleID", OML_INT, "0"},      {"$szFdrTitle", OML_STRING, ""}, {"$szFdrID", OML_STRING, ""},
    {"$szID", OML_STRING, ""},         {"$szTitle", OML_STRING, ""},   {"$lpMsg", OML_LOOP, ""},
    {"$lpFolder", OML_LOOP, ""},       {"$lpNumber", OML_LOOP, ""},    {"$ifFolder", OML_IF, "1"},
};

// Parses the whole template into a fresh handle each iteration; the bytes processed count the
// template's size once per iteration.
void BM_Parse(benchmark::State& state, const char* name) {
  const std::string text = shipped(name);
  if (text.empty()) {
    state.SkipWithError("template not found");
    return;
  }
  for (auto _ : state) {
    OML_Handle h;
    // A nonzero result ends the benchmark at the first iteration that fails.
    if (OML_InitText(name, text, 3, h, kMsgListDecls) != 0) {
      state.SkipWithError("template does not parse");
      return;
    }
    benchmark::DoNotOptimize(h.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_Parse, portal, "portal.dat");
BENCHMARK_CAPTURE(BM_Parse, panel, "portal_panel.dat");
BENCHMARK_CAPTURE(BM_Parse, msglist, "portal_msglist_xml.dat");

// Parse and fill the message list fragment with n messages, escaping
// included (subjects hold markup characters), into a string.
void BM_RenderMsgList(benchmark::State& state) {
  const std::string text = shipped("portal_msglist_xml.dat");
  const auto n = state.range(0);
  std::string out;
  // From here on the engine's output goes into `out`; the capture is turned off again after the
  // loop.
  platform::capture_output(&out);
  for (auto _ : state) {
    // Cleared each iteration, so `out` ends up holding exactly one render, whose size the bytes
    // processed use.
    out.clear();
    OML_Handle h;
    if (OML_InitText("portal_msglist_xml.dat", text, 3, h, kMsgListDecls) != 0) {
      state.SkipWithError("template does not parse");
      break;
    }
    OML_StrSet(h.get(), "$szFdrID", "@");
    OML_StrSet(h.get(), "$szFdrTitle", "Inbox");
    OML_IntSet(h.get(), "$nModuleID", 12345);
    OML_State st;
    // Execution stops with a positive result at each loop; only at "$lpMsg" are rows filled, n of
    // them, each set and then executed once, and every loop is left with OML_ExitLoop before going
    // on.
    while (OML_Execute(h.get(), st) > 0) {
      if (st.loop == "$lpMsg") {
        for (int64_t i = 0; i < n; ++i) {
          OML_StrSet(h.get(), "$szID", "6B1D4AAE0000000C");
          // The subject holds <, >, & and quotes plus a UTF-8 em dash, so that escaping is part of
          // what is measured.
          OML_StrSet(h.get(), "$szTitle", "Re: <budget> & \"review\" for Q3 \xe2\x80\x94 final");
          OML_Execute(h.get(), st);
        }
      }
      OML_ExitLoop(h.get());
    }
    benchmark::DoNotOptimize(out.data());
  }
  platform::capture_output(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
// 6 and 20 messages per render.
BENCHMARK(BM_RenderMsgList)->Arg(6)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
