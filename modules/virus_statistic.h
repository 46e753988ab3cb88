// Virus statistic panel: a fixed template.
#pragma once

#include "modules/module_table.h"

int virus_statistic_render(platform::Request& rq, const PortalPanel* panel);
