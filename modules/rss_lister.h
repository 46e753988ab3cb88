// RSS lister panel: the feed address kept in the panel's "rss_link" setting.
#pragma once

#include "modules/module_table.h"

int rss_lister_render(platform::Request& rq, const PortalPanel* panel);
