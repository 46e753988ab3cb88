/*
 * Shared helpers for the portal programs: ending a request with an error message, building a
 * template path under the session's template directory and opening it, picking a panel's
 * configuration switch from the request, and an operator-enabled debugging pause.
 */
#include "common.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/cgi.h"
#include "platform/config.h"
#include "platform/oml.h"
#include "platform/output.h"
#include "platform/session.h"

void portal_fatal(std::string_view message) {
  OML_HeaderPrint(32);
  platform::out_write(message);
  platform::out_write("!\n");
  // Flushed here because std::exit does not unwind the stack.
  platform::out_flush();
  std::exit(-1);
}

namespace portal {

std::string template_path(std::string_view name) {
  std::string path = session.template_dir + "/" + std::string(name);
  if (path.size() > 510) path.resize(510);
  return path;
}

bool open_template(std::string_view name, int mode, OML_Handle& handle, std::span<const OML_Decl> declarations) {
  if (OML_Init(template_path(name), mode, handle, declarations) == 0) return true;
  OML_HeaderPrint(32);
  platform::out_write("Missing System File!\n");
  return false;
}

long configuration_state(const PortalPanel* panel) {
  // For example, cmd=showconfpanel&lmid=7 gives 1 for panel 7 and 2 for every other panel; a null
  // panel gives 2.
  if (!panel || MSTR_Cmp(MCGI_VarStrGet("cmd", 0), std::string_view("showconfpanel")) != 0) return 2;
  const OptStr lmid = MCGI_VarStrGet("lmid", 0);
  return (lmid && MSTR_ToLong(lmid) == panel->id) ? 1 : 2;
}

void debug_pause() {
  const long seconds = std::min(300L, MSTR_ToLong(file_env("/webmail/etc/qmxapp.conf", "DEBUG_PAUSE")));
  // A DEBUG_PAUSE of zero or less sleeps not at all, and values above 300 are capped at 300.
  for (long i = 0; i < seconds; ++i) ::sleep(1);
}

}  // namespace portal
