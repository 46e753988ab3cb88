/*
 * Looks up module renderers in two fixed tables: a panel module is found by exact, case-sensitive
 * name with the first matching row winning, and deskfeed gets its whole table once trailing rows
 * without a renderer are trimmed off.
 */
#include "modules/registry.h"

#include <iterator>

#include "modules/renderers.h"

namespace {

struct PanelModule {
  std::string_view name;
  PortalRenderer renderer;
};

constexpr PanelModule kPanelModules[] = {
    {"VIRUS_STATISTIC", virus_statistic_render},
    {"RSS_LISTER", rss_lister_render},
    {"MSG_LISTER", msg_list_render},
};

constexpr FeedModule kFeedModules[] = {
    {"msg_list", msg_list_feed_render},
};

}  // namespace

PortalRenderer module_panel_renderer(std::string_view module_name) {
  for (const auto& m : kPanelModules)
    if (m.name == module_name) return m.renderer;
  // An unknown name gives null.
  return nullptr;
}

std::span<const FeedModule> feed_modules() {
  std::span<const FeedModule> all(kFeedModules);
  // Rows without a renderer are not offered.
  while (!all.empty() && all.back().renderer == nullptr) all = all.first(all.size() - 1);
  return all;
}
