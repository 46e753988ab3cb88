// The compiled form of templates, as later requests read it back from the
// data root. The input is template text: when it parses, its form must read
// back and draw the same page; then bytes of the form chosen by the input
// are changed, and a changed form that still reads back must run to its end
// (every loop left after at most two passes) without a fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oml_internal.h"
#include "platform/oml.h"
#include "platform/output.h"
#include "platform/root.h"

namespace {

const OML_Decl kDecls[] = {
    {"$s", OML_STRING, "<a href='x'>&\""}, {"$n", OML_INT, "3"},  {"$ifOn", OML_IF, "1"},
    {"$sw", OML_SWITCH, "2"},              {"$lp", OML_LOOP, ""}, {"$fp", OML_CALLBACK, ""},
};

// Runs the template to its end; false when the engine reports misuse.
bool draw(OML_Template* h, std::string& out) {
  out.clear();
  platform::capture_output(&out);
  OML_FPSet(h, "$fp", [] {
    platform::out_write("<fp>");
    return 0;
  });
  int budget = 64;
  const OML_LoopFill fills[] = {{"", [&budget](OML_Template* t, OML_State& state) {
                                   for (long pass = 1; pass <= 2 && budget > 0; ++pass) {
                                     --budget;
                                     OML_IntSet(t, "$n", pass);
                                     if (OML_Execute(t, state) != 1) return;
                                   }
                                 }}};
  const int rc = OML_Run(h, fills);
  platform::capture_output(nullptr);
  return rc == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    ::setenv("WEBMAIL_ROOT", "/nonexistent/webmail-fuzz-root", 1);
    platform::reset_root_for_tests();
    return true;
  }();
  (void)ready;

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  OML_Handle parsed;
  if (OML_InitText("fuzz.dat", text, 3, parsed, kDecls) != 0) return 0;
  const std::string form = oml_detail::encode_form(*oml_detail::compiled_of(parsed.get()));

  auto code = std::make_shared<OML_Compiled>();
  if (!oml_detail::decode_form(form, *code)) std::abort();
  OML_Handle loaded;
  if (oml_detail::init_from_compiled(code, 3, loaded, kDecls) != 0) std::abort();
  std::string a, b;
  const bool a_ok = draw(parsed.get(), a);
  const bool b_ok = draw(loaded.get(), b);
  if (a_ok != b_ok || a != b) std::abort();
  if (form != oml_detail::encode_form(*code)) std::abort();

  // Up to four bytes of the form changed, where and how the input says.
  std::string changed = form;
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  for (int i = 0; i < 4 && !changed.empty(); ++i, h = h * 6364136223846793005ull + 1442695040888963407ull) {
    changed[(h >> 8) % changed.size()] ^= static_cast<char>((h >> 40) | 1);
    if ((h & 3) == 0) break;
  }
  auto spoiled = std::make_shared<OML_Compiled>();
  if (oml_detail::decode_form(changed, *spoiled)) {
    OML_Handle run;
    if (oml_detail::init_from_compiled(spoiled, 3, run, kDecls) != 0) std::abort();
    std::string c;
    (void)draw(run.get(), c);
  }
  return 0;
}
