#include "modules/render.h"

#include <unistd.h>

#include <algorithm>

#include "platform/cgi.h"
#include "platform/charset.h"
#include "platform/config.h"
#include "platform/output.h"

int portal_fatal(platform::Request& rq, std::string_view message) {
  OML_HeaderPrint(32);
  platform::out_write(message);
  platform::out_write("!\n");
  platform::end_request(rq, -1);
  return -1;
}

namespace portal {

bool open_template(platform::Request& rq, std::string_view name, int mode, OML_Handle& handle,
                   std::span<const OML_Decl> declarations) {
  if (OML_Init(rq.template_path(name), mode, handle, declarations) == 0) return true;
  OML_HeaderPrint(32);
  platform::out_write("Missing System File!\n");
  return false;
}

bool open_fragment(platform::Request& rq, std::string_view name, OML_Handle& handle,
                   std::span<const OML_Decl> declarations) {
  if (OML_Init(rq.template_path(name), 3, handle, declarations) != 0) {
    portal_fatal(rq, "Missing System File");
    return false;
  }
  form_setdefault(rq, handle.get());
  return true;
}

int render_fragment(platform::Request& rq, std::string_view name, std::span<const OML_Decl> declarations,
                    const std::function<void(OML_Template*)>& set, std::span<const OML_LoopFill> fills) {
  OML_Handle handle;
  if (!open_fragment(rq, name, handle, declarations)) return -1;
  if (set) set(handle.get());
  (void)OML_Run(handle.get(), fills);  // a fragment that fails midway has written what it could
  OML_Close(handle);
  return 0;
}

void use_display_charset(const platform::Request& rq) {
  // A value the table does not know converts as UTF-8 (MLC_Text2UEnc).
  const std::string_view name = MLC_CharsetValueToName(MLC_CharsetWEncToValue(rq.preference().charset));
  (void)platform::out_set_charset(name.empty() ? std::string_view("UTF-8") : name);
}

long configuration_state(const platform::Request& rq, const PortalPanel* panel) {
  if (!panel || MSTR_Cmp(MCGI_VarStrGet(rq, "cmd", 0), std::string_view("showconfpanel")) != 0) return 2;
  const OptStr lmid = MCGI_VarStrGet(rq, "lmid", 0);
  return (lmid && MSTR_ToLong(lmid) == panel->id) ? 1 : 2;
}

void debug_pause() {
  const long seconds = std::min(300L, platform::conf_number("DEBUG_PAUSE"));
  for (long i = 0; i < seconds; ++i) ::sleep(1);
}

}  // namespace portal
