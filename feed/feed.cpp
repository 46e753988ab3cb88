/*
 * Serves one deskfeed request. After sign-in, charset setup and an optional "sleep=1" debug pause,
 * it looks up the portal module named by "cmd". It then loads the portal_xml.dat template and
 * binds the module's feed renderer to the template's "$fpJS" callback. Running the template once
 * produces the output through that callback. An empty command, a failed template load or an
 * unknown module ends in portal_fatal.
 */
#include "feed/feed.h"

#include "modules/module_table.h"
#include "modules/render.h"
#include "platform/cgi.h"
#include "platform/oml.h"

int deskfeed_main(platform::Request& rq) {
  if (user_login(rq, 0) == 0) return 0;
  portal::use_display_charset(rq);
  if (MCGI_VarStrGet(rq, "sleep", 0) && MCGI_VarIntGet(rq, "sleep", nullptr) == 1) portal::debug_pause();
  const OptStr cmd = MCGI_VarStrGet(rq, "cmd", 0);
  if (!cmd || cmd->empty()) return portal_fatal(rq, "Invailed Parameter");
  const OML_Decl kDecls[] = {{"$fpJS", OML_CALLBACK, ""}};
  OML_Handle handle;
  if (OML_Init(rq.template_path("portal_xml.dat"), 1, handle, kDecls) != 0)
    return portal_fatal(rq, "Missing System File");
  const PortalModule* module = feed_module(*cmd);
  if (!module) return portal_fatal(rq, "Command not found");
  const PortalRenderer renderer = module->feed;
  // The callback holds rq by reference, so it may only run while rq lives; OML_Execute below calls
  // it before this function returns.
  OML_FPSet(handle.get(), "$fpJS", [renderer, &rq] { return renderer(rq, nullptr); });
  OML_State state;
  // The page is run once; a loop in it ends the output there.
  (void)OML_Execute(handle.get(), state);
  OML_Close(handle);
  return 0;
}
