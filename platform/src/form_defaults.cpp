// The standard variables every template handle gets.
#include <string>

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

void set_text(OML_Template* handle, std::string_view name, std::string_view value) {
  OML_VarbAppend(handle, name, OML_STRING, "");
  OML_StrSet(handle, name, value);
}

void set_switch(OML_Template* handle, std::string_view name, long value) {
  OML_VarbAppend(handle, name, OML_IF, "2");
  OML_IntSet(handle, name, value);
}

}  // namespace

void form_setdefault(OML_Template* handle) {
  if (!handle) return;
  set_text(handle, "$szUser", session.user_id);
  set_text(handle, "$szDomain", session.domain);
  set_text(handle, "$szMail", session.mail_address);
  set_text(handle, "$szCrumb", session.crumb);
  set_text(handle, "$szCharset", preference.charset);
  set_text(handle, "$szLang", preference.lang);
  set_text(handle, "$szCgi", conf_text("CGI_BASE", "/cgi-bin"));
  set_text(handle, "$szStatic", conf_text("STATIC_BASE", "/static"));
  set_text(handle, "$szSiteName", conf_text("SITE_NAME", "Web Mail"));
  OML_VarbAppend(handle, "$nOptionPage", OML_INT, "0");
  OML_IntSet(handle, "$nOptionPage", static_cast<long>(session.option_page));
  set_switch(handle, "$IF_GROUP", feature_switch("FEATURE_GROUP"));
  set_switch(handle, "$IF_ONLINE", feature_switch("FEATURE_ONLINE"));
  set_switch(handle, "$IF_CALENDAR", feature_switch("FEATURE_CALENDAR"));
  set_switch(handle, "$IF_MULTIDOMAIN", isMultiDomain() ? 1 : 2);
  set_switch(handle, "$IF_LOGIN", session.user_id.empty() ? 2 : 1);
}
