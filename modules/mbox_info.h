// Mailbox summary panel: one row per folder of the user with its messages,
// unread messages and size, the spam and trash folders and the published
// folders marked, and totals over all folders.
#pragma once

#include "modules/module_table.h"

int mbox_info_render(platform::Request& rq, const PortalPanel* panel);
// deskfeed's "allmboxinfo": the rows alone, without totals or marks.
int mbox_info_feed_render(platform::Request& rq, const PortalPanel* panel);
