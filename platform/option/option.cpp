// option: the settings index of the platform. Lists the settings pages and
// links back to the start page; the settings programs send the browser here
// after a save ("option?m=<page>&saved=<what>").
//
//   GET option[?m=N][&saved=WHAT]   the index; N is the session's option-page
//                                   number, WHAT names the settings just saved
#include <cstdlib>
#include <string_view>

#include "platform/cgi.h"
#include "platform/mstr.h"
#include "platform/oml.h"
#include "platform/output.h"
#include "platform/request.h"

namespace {

constexpr int kExitMissingTemplate = 9;

// What a save that led here may name, and the notice the page shows for it
// ($swSaved); anything else shows none.
struct SavedNotice {
  std::string_view saved;
  int notice;
};
constexpr SavedNotice kSavedNotices[] = {
    {"forward", 1},  // relayset: the forwarding settings
};

int saved_notice(OptStr saved) {
  for (const SavedNotice& n : kSavedNotices) {
    if (saved == n.saved) return n.notice;
  }
  return 0;
}

int option_main(platform::Request& rq) {
  if (user_login(rq, 0) == 0) return 0;
  const OML_Decl kDecls[] = {
      {"$nPage", OML_INT, "0"},
      {"$swSaved", OML_SWITCH, "0"},
  };
  OML_Handle page;
  if (OML_Init(rq.template_path("option.dat"), 0, page, kDecls) != 0) {
    OML_HeaderPrint(32);
    platform::out_write("Missing System File.");
    return kExitMissingTemplate;
  }
  form_setdefault(rq, page.get());
  const long m = MSTR_ToLong(MCGI_VarStrGet(rq, "m", 0));
  OML_IntSet(page.get(), "$nPage", m > 0 ? m : static_cast<long>(rq.session().option_page));
  OML_IntSet(page.get(), "$swSaved", saved_notice(MCGI_VarStrGet(rq, "saved", 0)));
  // The index has no loops; one it might grow is left empty.
  (void)OML_Run(page.get());
  OML_Close(page);
  return 0;
}

}  // namespace

int main() { platform::out_finish(platform::serve_cgi(option_main)); }
