// Drawing the portal page: layouts, the module catalogue with its privilege
// filter, and the panel frames.
#pragma once

#include <array>
#include <string_view>

#include "common.h"
#include "platform/oml.h"

struct PortalLayout {
  std::string_view name;
  int columns;
  // $ifLayout, $ifTwoColLayout, $ifBalanceLayout, $ifRightTwoColLayout,
  // $ifThreeColLayout, $ifColTwo, $ifColThree (1 on, 2 off).
  std::array<long, 7> switches;
};

struct ModuleCatalogueRow {
  std::string_view name;
  long switch_number;
  int configuration;
  int needs_group;
  int single;
  int on_page;
  int needs_online;
  int needs_calendar;
  int needs_priv_20000;
  int needs_priv_8000;
  PortalRenderer renderer;
};

inline constexpr size_t kModuleCount = 12;
using ModuleCatalogue = std::array<ModuleCatalogueRow, kModuleCount>;

// The five layouts, in look-up order.
const std::array<PortalLayout, 5>& portal_layouts();
// The process's catalogue (the filter and the add-panel page change it).
ModuleCatalogue& portal_catalogue();
// Restores the catalogue to its fresh state (tests).
void portal_catalogue_reset();

// Sets the user id published as $usermail.
void portal_set_user(std::string_view user);
const std::string& portal_user();

int portal_page_show(PortalProfile* profile);
int portal_panel_compare(const PortalPanel& a, const PortalPanel& b);
int portal_panel_frame(const PortalPanel* panel);
int portal_module_filter(OML_Template* handle);
