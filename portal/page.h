// Drawing the portal page: layouts, the module catalogue with its privilege
// filter, and the panel frames.
#pragma once

#include <array>
#include <string_view>

#include "modules/module_table.h"
#include "platform/oml.h"
#include "platform/request.h"
#include "profile/profile.h"

struct PortalLayout {
  std::string_view name;
  int columns;
  // $ifLayout, $ifTwoColLayout, $ifBalanceLayout, $ifRightTwoColLayout,
  // $ifThreeColLayout, $ifColTwo, $ifColThree (1 on, 2 off).
  std::array<long, 7> switches;
};

// One row of a request's catalogue: the module, its renderer (cleared when
// the user may not use the module) and the add-panel page's on-page mark.
struct ModuleCatalogueRow {
  const PortalModule* module = nullptr;
  PortalRenderer renderer = nullptr;
  bool on_page = false;
};
inline constexpr size_t kModuleCount = 12;
using ModuleCatalogue = std::array<ModuleCatalogueRow, kModuleCount>;

// The five layouts, in look-up order.
const std::array<PortalLayout, 5>& portal_layouts();
// A fresh catalogue: every row with the renderer of its module.
ModuleCatalogue portal_catalogue();

// What drawing one page needs: the request and its catalogue.
struct PortalPage {
  platform::Request& rq;
  ModuleCatalogue catalogue = portal_catalogue();
  bool save_failed = false;  // the command's change could not be stored ($ifSaveError)
};

int portal_page_show(PortalPage& page, PortalProfile* profile);
int portal_panel_compare(const PortalPanel& a, const PortalPanel& b);
int portal_panel_frame(PortalPage& page, const PortalPanel* panel);
int portal_module_filter(PortalPage& page, OML_Template* handle);
