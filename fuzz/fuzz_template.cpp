// Parses arbitrary bytes as a template and, when they parse, runs the
// template to its end with every loop left after at most two passes: once by
// hand and once with OML_Run, which must write the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/oml.h"
#include "platform/output.h"
#include "platform/root.h"

namespace {

const OML_Decl kDecls[] = {
    {"$s", OML_STRING, "<a href='x'>&\"\xE2\x80\xA8"},
    {"$empty", OML_STRING, ""},
    {"$n", OML_INT, "3"},
    {"$ifOn", OML_IF, "1"},
    {"$ifOff", OML_IF, ""},
    {"$sw", OML_SWITCH, "2"},
    {"$lp", OML_LOOP, ""},
    {"$fp", OML_CALLBACK, ""},
};

// The callback of $fp: draws a fragment inside the page and checks that the
// page cannot be run from inside its own callback.
void bind_callback(OML_Template* page) {
  OML_FPSet(page, "$fp", [page] {
    OML_State inner;
    if (OML_Execute(page, inner) != -1 || OML_ExitLoop(page) != -1 || OML_Run(page) != -1) std::abort();
    OML_Handle frag;
    if (OML_InitText("frag.dat", "[{{js $s}}{{loop $lp}}x{{/loop}}]", 3, frag, kDecls) != 0)
      std::abort();
    if (OML_Execute(frag.get(), inner) != 1) std::abort();
    OML_ExitLoop(frag.get());
    if (OML_Execute(frag.get(), inner) != 0) std::abort();
    return 0;
  });
  OML_VarbAppend(page, "$late", OML_STRING, "late<");
}

struct Frame {
  std::string name;
  int passes = 0;
  bool in_pass = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    // Error lines go nowhere: the log directory does not exist.
    ::setenv("WEBMAIL_ROOT", "/nonexistent/webmail-fuzz-root", 1);
    platform::reset_root_for_tests();
    return true;
  }();
  (void)ready;

  std::string out;
  platform::capture_output(&out);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  OML_Handle h;
  const int init = OML_InitText("fuzz.dat", text, 3, h, kDecls);
  if (init != 0) {
    if (init != -2 || h) std::abort();
    platform::capture_output(nullptr);
    return 0;
  }
  OML_Template* page = h.get();
  bind_callback(page);

  std::vector<Frame> frames;
  int budget = 64;  // passes in all, so nested loops cannot multiply
  OML_State st;
  int rc = OML_Execute(page, st);
  while (rc == 1) {
    if (frames.empty() || !frames.back().in_pass || frames.back().name != st.loop) {
      frames.push_back(Frame{std::string(st.loop)});  // a loop starts
    }
    Frame& f = frames.back();
    if (f.passes < 2 && budget > 0) {
      ++f.passes;
      --budget;
      f.in_pass = true;
      OML_IntSet(page, "$n", f.passes);
    } else {
      if (OML_ExitLoop(page) != 0) std::abort();
      frames.pop_back();
    }
    rc = OML_Execute(page, st);
  }
  if (rc != 0) std::abort();
  OML_Close(h);

  // The same with OML_Run: one filler for every loop, the same passes.
  const std::string by_hand = std::move(out);
  out.clear();
  if (OML_InitText("fuzz.dat", text, 3, h, kDecls) != 0) std::abort();
  bind_callback(h.get());
  budget = 64;
  const OML_LoopFill fills[] = {{"", [&budget](OML_Template* t, OML_State& state) {
                                   const std::string loop(state.loop);
                                   for (long pass = 1; pass <= 2 && budget > 0; ++pass) {
                                     --budget;
                                     OML_IntSet(t, "$n", pass);
                                     if (OML_Execute(t, state) != 1 || state.loop != loop) std::abort();
                                   }
                                 }}};
  if (OML_Run(h.get(), fills) != 0 || out != by_hand) std::abort();
  OML_Close(h);
  platform::capture_output(nullptr);
  return 0;
}
