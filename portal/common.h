// Routines shared by the portal programs and the module renderers.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/oml.h"
#include "profile.h"

// A renderer draws one module's content; `panel` is null in deskfeed.
// Returns 0 when drawn, negative when nothing is drawn.
using PortalRenderer = int (*)(const PortalPanel* panel);

// Prints the HTML header and "<message>!" and ends the request with status -1.
[[noreturn]] void portal_fatal(std::string_view message);

namespace portal {

// "<template dir>/<name>", cut to 510 characters.
std::string template_path(std::string_view name);
// Opens the template `name` of the user's template set. When it cannot be
// opened, prints the HTML header and "Missing System File!" and returns
// false; the caller ends its part of the page.
bool open_template(std::string_view name, int mode, OML_Handle& handle, std::span<const OML_Decl> declarations);
// $ifConfiguration of a panel: 1 when cmd is "showconfpanel" and lmid names
// the panel, else 2.
long configuration_state(const PortalPanel* panel);
// The debugging pause of "sleep=1": only when the operator has enabled it
// (DEBUG_PAUSE=N in qmxapp.conf, seconds, at most 300), in one-second steps,
// so a debugger can be attached; otherwise nothing.
void debug_pause();

}  // namespace portal
