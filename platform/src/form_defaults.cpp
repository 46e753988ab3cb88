// The standard variables every template handle gets.
#include <memory>
#include <string>
#include <vector>

#include "platform/config.h"
#include "platform/oml.h"
#include "platform/session.h"
#include "platform/users.h"

namespace {

constexpr std::string_view kAppConf = "/webmail/etc/qmxapp.conf";

// Host features are switched on with "FEATURE_<NAME>=1" in qmxapp.conf.
long feature_switch(std::string_view key) {
  const OptStr v = file_env(kAppConf, key);
  return (v && MSTR_ToLong(v) == 1) ? 1 : 2;
}

std::string conf_text(std::string_view key, std::string_view fallback) {
  const OptStr v = file_env(kAppConf, key);
  return (v && !v->empty()) ? std::string(*v) : std::string(fallback);
}

// One standard variable: its name, type and value as text.
struct Standard {
  std::string_view name;
  int type;
  std::string value;
};

// The values depend on the session and the host's configuration only, so
// they are worked out once per process (after the login check has filled
// the session) and then handed to every template.
const std::vector<Standard>& standard_values() {
  static std::vector<Standard> values;
  static std::string for_session;
  static bool ready = false;
  if (ready && for_session == session.id + "/" + session.user_id) return values;
  ready = true;
  for_session = session.id + "/" + session.user_id;
  const auto on = [](bool b) { return std::string(b ? "1" : "2"); };
  values = {
      {"$szUser", OML_STRING, session.user_id},
      {"$szDomain", OML_STRING, session.domain},
      {"$szMail", OML_STRING, session.mail_address},
      {"$szCrumb", OML_STRING, session.crumb},
      {"$szCharset", OML_STRING, preference.charset},
      {"$szLang", OML_STRING, preference.lang},
      {"$szCgi", OML_STRING, conf_text("CGI_BASE", "/cgi-bin")},
      {"$szStatic", OML_STRING, conf_text("STATIC_BASE", "/static")},
      {"$szSiteName", OML_STRING, conf_text("SITE_NAME", "Web Mail")},
      {"$nOptionPage", OML_INT, std::to_string(session.option_page)},
      {"$IF_GROUP", OML_IF, on(feature_switch("FEATURE_GROUP") == 1)},
      {"$IF_ONLINE", OML_IF, on(feature_switch("FEATURE_ONLINE") == 1)},
      {"$IF_CALENDAR", OML_IF, on(feature_switch("FEATURE_CALENDAR") == 1)},
      {"$IF_MULTIDOMAIN", OML_IF, on(isMultiDomain() != 0)},
      {"$IF_LOGIN", OML_IF, on(!session.user_id.empty())},
  };
  return values;
}

}  // namespace

void form_setdefault(OML_Template* handle) {
  if (!handle) return;
  // One shared set per session: the handles of a page read it, none copies it.
  static std::shared_ptr<const OML_SharedVars> shared;
  static const std::vector<Standard>* made_from = nullptr;
  static std::string made_for;
  const auto& values = standard_values();
  const std::string key = session.id + "/" + session.user_id;
  if (!shared || made_from != &values || made_for != key) {
    std::vector<OML_Decl> decls;
    decls.reserve(values.size());
    for (const auto& v : values) decls.push_back({v.name, v.type, v.value});
    shared = OML_SharedMake(decls);
    made_from = &values;
    made_for = key;
  }
  OML_SharedUse(handle, shared);
}
