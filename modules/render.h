// Routines every renderer shares: the fatal answer, opening a fragment
// template, the configuration state of a panel, and the debugging pause.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/oml.h"
#include "platform/request.h"
#include "profile/profile.h"

// Prints the HTML header and "<message>!" and ends the request with exit
// status -1; returns -1, which the renderer returns.
int portal_fatal(platform::Request& rq, std::string_view message);

namespace portal {

// Answers with one line of error text ("Command not found!"): the HTML header
// and the line, as programs that read the answer expect. A browser loading a
// page (its Accept header names text/html) that has been sent nothing yet
// gets the same line, on a line of its own, inside a page in the site's
// style with a way back to the start page; the program's exit status is the
// caller's either way.
void error_answer(platform::Request& rq, std::string_view line);

// Opens the template `name` of the user's template set. When it cannot be
// opened, prints the HTML header and "Missing System File!" and returns
// false; the caller ends its part of the page.
bool open_template(platform::Request& rq, std::string_view name, int mode, OML_Handle& handle,
                   std::span<const OML_Decl> declarations);
// Opens a renderer's own fragment template (mode 3) with the standard
// variables set; when it cannot be opened the request ends with
// portal_fatal("Missing System File") and the result is false.
bool open_fragment(platform::Request& rq, std::string_view name, OML_Handle& handle,
                   std::span<const OML_Decl> declarations);
// A renderer's whole fragment: opens it (as open_fragment), lets `set` set
// its variables, and writes it to its end with the loop fillers. 0 when
// drawn, -1 when the template was missing (the request has then ended).
int render_fragment(platform::Request& rq, std::string_view name, std::span<const OML_Decl> declarations,
                    const std::function<void(OML_Template*)>& set, std::span<const OML_LoopFill> fills = {});
// A panel kept once drawn (platform/kept_output.h), so that later requests
// write it again without drawing it while nothing it shows has changed.
// Besides `inputs` (the files it is drawn from, named before drawing) the
// panel depends on its template file, and besides `key` (the other values it
// shows or is drawn by) on the user, the domain, the user's charset and the
// template's standard variables: each goes into the keep on its own.
// `draw` draws the panel and adds the files it found while drawing (which
// ones depended on what others held) to `found`; these must lie in
// directories among `inputs`. It may also say that what it drew is not to be
// kept. Returns what `draw` returned, or 0 when the kept copy was written.
struct KeptPanel {
  std::string name;  // the module and variant: one kept copy per name and user
  std::string_view template_name;  // a constant of the module
  std::vector<std::string> inputs;
  std::vector<std::string> key;
};
struct KeptDraw {
  std::vector<std::string> found;
  bool keep = true;
};
int draw_kept(platform::Request& rq, KeptPanel panel, const std::function<int(KeptDraw& draw)>& draw);

// Draws one panel of a page with its renderer. While the page is kept whole
// (Request::kept_gather), each panel must say what it was drawn from:
// draw_kept does, and a renderer drawn from its template and from values
// the page's key holds (its panel record, the form, the user's settings)
// calls drawn_from_template. A panel that does neither makes the page one
// not to keep.
int draw_panel(platform::Request& rq, int (*renderer)(platform::Request&, const PortalPanel*),
               const PortalPanel* panel);
void drawn_from_template(platform::Request& rq, std::string_view template_name);

// The user's date, "YYYY-MM-DD", at `moment` (now when none) in the zone
// of the user's calendar (the preference's zone, by the calendar's table of
// zones).
std::string user_date(const platform::Request& rq, std::optional<int64_t> moment = std::nullopt);

// Names the charset of the user's pages on the response: the user's display
// charset (the one titles and subjects are converted into) under the name
// browsers know, UTF-8 when the display charset is not one of the table.
// Called once the user is known, before anything is printed.
void use_display_charset(const platform::Request& rq);
// $ifConfiguration of a panel: 1 when cmd is "showconfpanel" and lmid names
// the panel, else 2.
long configuration_state(const platform::Request& rq, const PortalPanel* panel);
// The debugging pause of "sleep=1": only when the operator has enabled it
// (DEBUG_PAUSE=N in qmxapp.conf, seconds, at most 300), in one-second steps,
// so a debugger can be attached; otherwise nothing.
void debug_pause();

// A reference for set_var of the type OML_IntSet or OML_StrSet would set:
// null for a variable of another type, as those calls would leave it alone.
inline OML_Var* number_ref(OML_Template* h, std::string_view name) {
  OML_Var* v = OML_VarRef(h, name);
  return v && (v->type == OML_INT || v->type == OML_IF || v->type == OML_SWITCH) ? v : nullptr;
}
inline OML_Var* text_ref(OML_Template* h, std::string_view name) {
  OML_Var* v = OML_VarRef(h, name);
  return v && v->type == OML_STRING ? v : nullptr;
}

// Setting a row's variables in a loop: each looked up once per stop with
// OML_VarRef, then set per row without a look-up. A variable the template's
// declarations leave out (null) is left alone.
inline void set_var(OML_Var* v, long value) {
  if (v) v->value = value;
}
inline void set_var(OML_Var* v, std::string_view text) {
  if (v) v->text.assign(text);
}

}  // namespace portal
