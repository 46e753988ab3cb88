// Virus statistic panel: a fixed template.
#include "modules/renderers.h"
#include "platform/oml.h"

int virus_statistic_render(const PortalPanel* /*panel*/) {
  static constexpr OML_Decl kDecls[] = {{"$type", OML_INT, "0"}};
  OML_Handle handle;
  if (OML_Init(portal::template_path("portal_virusstat_xml.dat"), 3, handle, kDecls) != 0)
    portal_fatal("Missing System File");
  form_setdefault(handle.get());
  OML_State state;
  while (OML_Execute(handle.get(), state) > 0) OML_ExitLoop(handle.get());
  OML_Close(handle);
  return 0;
}
