#include "feed.h"

#include "modules/registry.h"
#include "platform/cgi.h"
#include "platform/oml.h"
#include "platform/session.h"
#include "portal/common.h"

int deskfeed_main() {
  if (user_login(0) == 0) return 0;
  if (MCGI_VarStrGet("sleep", 0) && MCGI_VarIntGet("sleep", nullptr) == 1) portal::debug_pause();
  const OptStr cmd = MCGI_VarStrGet("cmd", 0);
  if (!cmd || cmd->empty()) portal_fatal("Invailed Parameter");
  static constexpr OML_Decl kDecls[] = {{"$fpJS", OML_CALLBACK, ""}};
  OML_Handle handle;
  if (OML_Init(portal::template_path("portal_xml.dat"), 1, handle, kDecls) != 0)
    portal_fatal("Missing System File");
  PortalRenderer renderer = nullptr;
  for (const auto& m : feed_modules()) {
    if (m.cmd == *cmd) {
      renderer = m.renderer;
      break;
    }
  }
  if (!renderer) portal_fatal("Command not found");
  OML_FPSet(handle.get(), "$fpJS", [renderer] { return renderer(nullptr); });
  OML_State state;
  // The page is run once; a loop in it ends the output there.
  OML_Execute(handle.get(), state);
  OML_Close(handle);
  return 0;
}
