/*
 * Shared rendering support for portal modules. It answers errors as a styled page or a plain line,
 * and opens fragment templates. It also keeps drawn panels so later requests can replay them.
 * draw_kept builds each panel's key and list of input files, then replays a kept copy or records a
 * fresh draw. draw_panel and drawn_from_template track through Request::kept_gather whether each
 * panel of a whole kept page said what it was drawn from.
 */
#include "modules/render.h"

#include <errno.h>  // program_invocation_short_name
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "calendar/tz.h"
#include "platform/cgi.h"
#include "platform/charset.h"
#include "platform/config.h"
#include "platform/kept_output.h"
#include "platform/output.h"
#include "platform/root.h"
#include "platform/time_text.h"

// The answer's line gets a trailing "!", and the request ends before the return, so callers must
// write nothing more.
int portal_fatal(platform::Request& rq, std::string_view message) {
  portal::error_answer(rq, std::string(message) + "!");
  platform::end_request(rq, -1);
  return -1;
}

namespace portal {

namespace {

// Kept panels: "/webmail/tmp/panels".
constexpr std::string_view kKeptPanels = "panels";

// The browser's error page. Kept here rather than in the template set: it
// also answers when the template set is incomplete.
constexpr std::string_view kErrorPage = R"(<!DOCTYPE html>
<html lang="{{if $szLang}}{{$szLang}}{{else}}en{{/if}}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="same-origin">
<title>Error · {{$szSiteName}}</title>
<link rel="icon" href="{{$szStatic}}/favicon.ico">
<link rel="stylesheet" href="{{$szStatic}}/style.css">
</head>
<body class="error-page">
<main class="card error-card">
<h1>Sorry, something went wrong</h1>
<p class="notice notice-error" role="alert" id="error-line">
{{$szLine}}
</p>
<p><a class="btn btn-primary" href="{{$szCgi}}/deskview?cmd=show">Go to the start page</a></p>
</main>
</body>
</html>
)";

}  // namespace

// The styled page needs two things: no header sent yet, and a request that accepts text/html. If
// the built-in template cannot be initialised, the plain answer below is used instead.
void error_answer(platform::Request& rq, std::string_view line) {
  if (!platform::header_sent() && platform::accepts_media(rq, "text/html")) {
    const OML_Decl kDecls[] = {{"$szLine", OML_STRING, ""}};
    OML_Handle handle;
    if (OML_InitText("error page", kErrorPage, 1, handle, kDecls) == 0) {
      form_setdefault(rq, handle.get());
      OML_StrSet(handle.get(), "$szLine", line);
      (void)OML_Run(handle.get());
      OML_Close(handle);
      return;
    }
  }
  // Reached when the header is already out, when the client does not take HTML, or when the page
  // template failed.
  OML_HeaderPrint(32);
  platform::out_write(line);
  platform::out_write("\n");
}

bool open_template(platform::Request& rq, std::string_view name, int mode, OML_Handle& handle,
                   std::span<const OML_Decl> declarations) {
  // Unlike open_fragment, a failure here leaves the request running and the error text ends in
  // "!".
  if (OML_Init(rq.template_path(name), mode, handle, declarations) == 0) return true;
  error_answer(rq, "Missing System File!");
  return false;
}

bool open_fragment(platform::Request& rq, std::string_view name, OML_Handle& handle,
                   std::span<const OML_Decl> declarations) {
  // A failure ends the whole request via portal_fatal, so callers simply return -1.
  if (OML_Init(rq.template_path(name), 3, handle, declarations) != 0) {
    portal_fatal(rq, "Missing System File");
    return false;
  }
  form_setdefault(rq, handle.get());
  return true;
}

int render_fragment(platform::Request& rq, std::string_view name, std::span<const OML_Decl> declarations,
                    const std::function<void(OML_Template*)>& set, std::span<const OML_LoopFill> fills) {
  OML_Handle handle;
  if (!open_fragment(rq, name, handle, declarations)) return -1;
  if (set) set(handle.get());
  (void)OML_Run(handle.get(), fills);  // a fragment that fails midway has written what it could
  OML_Close(handle);
  return 0;
}

// The key takes the panel name, user, domain, charset and the panel's own key values, each added
// as a separate field through key_field. A kept copy is tried only when every input has a path,
// the user has a home, and the standard variables can be written into the key. A fresh draw is
// stored only when it returns 0 and leaves drawn.keep set.
int draw_kept(platform::Request& rq, KeptPanel panel, const std::function<int(KeptDraw& draw)>& draw) {
  KeptDraw drawn;
  const Session& session = rq.session();
  std::string key;
  key.reserve(1024);  // the standard variables are most of it
  const auto field = [&key](std::string_view s) { platform::key_field(key, s); };
  field(panel.name);
  field(session.user_id);
  field(session.domain);
  field(rq.preference().charset);
  for (const std::string& s : panel.key) field(s);
  std::optional<platform::KeptOutput> kept;
  // A panel whose files cannot all be named, or whose standard variables
  // cannot be written down, is drawn every time.
  const bool named = std::none_of(panel.inputs.begin(), panel.inputs.end(), [](const std::string& p) {
    return p.empty();
  });
  platform::KeptGather* gather = rq.kept_gather;
  size_t named_inputs = 0;
  if (named && !rq.home().empty() && OML_SharedKey(form_standard_vars(rq).get(), key)) {
    // The template file is itself an input, so editing it makes the kept copy stale.
    panel.inputs.push_back(platform::resolve_path(rq.template_path(panel.template_name)));
    named_inputs = panel.inputs.size();
    // Each program keeps its own copies: the programs are built apart, and
    // one program's copy would not be the other's.
    kept.emplace(kKeptPanels, panel.name + "\n" + program_invocation_short_name + "\n" + rq.home(), std::move(key),
                 std::move(panel.inputs));
    // A replay counts as naming the panel's sources for the page being gathered.
    if (kept->replay(gather ? &gather->files : nullptr)) {
      if (gather) gather->piece_named = true;
      return 0;
    }
    kept->record();
  }
  const int rc = draw(drawn);
  if (kept && rc == 0 && drawn.keep) {
    // The page around it holds the same values in its key: the files, as
    // they were before drawing, say the rest.
    if (gather && kept->recorded().size() == named_inputs) {
      gather->files.insert(gather->files.end(), kept->recorded().begin(), kept->recorded().end());
      for (const std::string& path : drawn.found) gather->files.push_back(platform::stamp_input(path));
      gather->piece_named = true;
    }
    kept->keep(drawn.found);
  }
  return rc;
}

// piece_named is cleared before each renderer runs. Renderers that neither go through draw_kept
// nor call drawn_from_template leave it false, which makes the page one not to keep.
int draw_panel(platform::Request& rq, int (*renderer)(platform::Request&, const PortalPanel*),
               const PortalPanel* panel) {
  platform::KeptGather* gather = rq.kept_gather;
  if (gather) gather->piece_named = false;
  const int rc = renderer(rq, panel);
  if (gather && !gather->piece_named) gather->complete = false;
  return rc;
}

void drawn_from_template(platform::Request& rq, std::string_view template_name) {
  platform::KeptGather* gather = rq.kept_gather;
  // Without a page being gathered there is nothing to record.
  if (!gather) return;
  gather->files.push_back(platform::stamp_input(platform::resolve_path(rq.template_path(template_name))));
  gather->piece_named = true;
}

std::string user_date(const platform::Request& rq, std::optional<int64_t> moment) {
  struct tm today {};
  TZ_Localize(today, moment, rq.preference().timezone);
  // Sixteen bytes hold the ten characters of "YYYY-MM-DD" and the terminator.
  std::array<char, 16> date{};
  return std::string(platform::format_tm(date, "%Y-%m-%d", today));
}

void use_display_charset(const platform::Request& rq) {
  // A value the table does not know converts as UTF-8 (MLC_Text2UEnc).
  const std::string_view name = MLC_CharsetValueToName(MLC_CharsetWEncToValue(rq.preference().charset));
  (void)platform::out_set_charset(name.empty() ? std::string_view("UTF-8") : name);
}

long configuration_state(const platform::Request& rq, const PortalPanel* panel) {
  // Example: with cmd=showconfpanel, lmid=12 gives 1 for panel 12 and 2 for panel 13. Without a
  // panel or with another cmd, the result is always 2.
  if (!panel || MSTR_Cmp(MCGI_VarStrGet(rq, "cmd", 0), std::string_view("showconfpanel")) != 0) return 2;
  const OptStr lmid = MCGI_VarStrGet(rq, "lmid", 0);
  return (lmid && MSTR_ToLong(lmid) == panel->id) ? 1 : 2;
}

void debug_pause() {
  // A zero or negative setting skips the loop, so there is no pause.
  const long seconds = std::min(300L, platform::conf_number("DEBUG_PAUSE"));
  for (long i = 0; i < seconds; ++i) ::sleep(1);
}

}  // namespace portal
