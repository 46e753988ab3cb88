// Where the web-mail data tree lives.
//
// Every path of the system is written as "/webmail/..." and resolved here:
// when WEBMAIL_ROOT is set, that directory takes the place of "/webmail".
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The root directory (no trailing slash): $WEBMAIL_ROOT or "/webmail".
const std::string& webmail_root();

// Maps "/webmail" and "/webmail/..." onto the root; any other path is
// returned unchanged. Relative paths ("etc/qmxapp.conf") are joined to the root.
std::string resolve_path(std::string_view path);

// Forgets the cached root (tests change WEBMAIL_ROOT between cases).
void reset_root_for_tests();

}  // namespace platform
