// Message list panel: the newest messages of one of the user's folders, with
// a configuration view that picks the folder and how many to show.
#pragma once

#include "modules/module_table.h"

// The panel: folder and count from the panel's "mbox" and "num" settings.
int msg_list_render(platform::Request& rq, const PortalPanel* panel);
// deskfeed's "msg_list": folder and count from the form variables "mbox"
// and "num".
int msg_list_feed_render(platform::Request& rq, const PortalPanel* panel);
