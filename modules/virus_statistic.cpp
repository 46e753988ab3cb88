// Virus statistic panel: a fixed template.
#include "modules/virus_statistic.h"

#include "modules/render.h"
#include "platform/oml.h"

int virus_statistic_render(platform::Request& rq, const PortalPanel* /*panel*/) {
  static constexpr OML_Decl kDecls[] = {{"$type", OML_INT, "0"}};
  OML_Handle handle;
  if (!portal::open_fragment(rq, "portal_virusstat_xml.dat", handle, kDecls)) return -1;
  OML_State state;
  while (OML_Execute(handle.get(), state) > 0) OML_ExitLoop(handle.get());
  OML_Close(handle);
  return 0;
}
