// The module renderers.
#pragma once

#include "portal/common.h"

// RSS lister panel: the feed address kept in the panel's "rss_link" setting.
int rss_lister_render(const PortalPanel* panel);
// Virus statistic panel: a fixed template.
int virus_statistic_render(const PortalPanel* panel);
// Message list panel: the newest messages of the folder in the panel's
// "mbox" setting ("num" of them), with the folder and count selectors in the
// configuration state.
int msg_list_render(const PortalPanel* panel);
// deskfeed's message list ("msg_list"): folder and count from the form
// variables "mbox" and "num".
int msg_list_feed_render(const PortalPanel* panel);
