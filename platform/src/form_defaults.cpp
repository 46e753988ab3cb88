// The standard variables every template handle gets.
#include <memory>
#include <string>
#include <vector>

#include "platform/config.h"
#include "platform/oml.h"
#include "platform/output.h"
#include "platform/request.h"
#include "platform/users.h"

namespace {

// The values depend on the request's user, the response's charset and the
// host's configuration only, so they are made once per request and shared,
// read-only, by every template handle of the request.
std::shared_ptr<const OML_SharedVars> make_standard_vars(const platform::Request& rq) {
  const Session& session = rq.session();
  const auto on = [](bool b) { return std::string_view(b ? "1" : "2"); };
  const std::string option_page = std::to_string(session.option_page);
  const std::string cgi = platform::conf_text("CGI_BASE");
  const std::string static_base = platform::conf_text("STATIC_BASE");
  const std::string site = platform::conf_text("SITE_NAME");
  const OML_Decl decls[] = {
      {"$szUser", OML_STRING, session.user_id},
      {"$szDomain", OML_STRING, session.domain},
      {"$szMail", OML_STRING, session.mail_address},
      {"$szCrumb", OML_STRING, session.crumb},
      // The charset the page is written in, as its header names it.
      {"$szCharset", OML_STRING, platform::out_charset()},
      {"$szLang", OML_STRING, rq.preference().lang},
      {"$szCgi", OML_STRING, cgi},
      {"$szStatic", OML_STRING, static_base},
      {"$szSiteName", OML_STRING, site},
      {"$nOptionPage", OML_INT, option_page},
      {"$IF_GROUP", OML_IF, on(platform::conf_switch("FEATURE_GROUP") == 1)},
      {"$IF_ONLINE", OML_IF, on(platform::conf_switch("FEATURE_ONLINE") == 1)},
      {"$IF_CALENDAR", OML_IF, on(platform::conf_switch("FEATURE_CALENDAR") == 1)},
      {"$IF_MULTIDOMAIN", OML_IF, on(isMultiDomain() != 0)},
      {"$IF_LOGIN", OML_IF, on(rq.signed_in && !session.user_id.empty())},
  };
  return OML_SharedMake(decls);
}

}  // namespace

std::shared_ptr<const OML_SharedVars> form_standard_vars(platform::Request& rq) {
  if (!rq.standard_vars) rq.standard_vars = make_standard_vars(rq);
  return rq.standard_vars;
}

void form_setdefault(platform::Request& rq, OML_Template* handle) {
  if (!handle) return;
  OML_SharedUse(handle, form_standard_vars(rq));
}
