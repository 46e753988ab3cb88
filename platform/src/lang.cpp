// Message texts in the session user's language.
#include <string>

#include "platform/config.h"
#include "platform/root.h"
#include "platform/session.h"

OptStr lang_env(int /*unused*/, std::string_view key) {
  const std::string base =
      session.template_dir.empty() ? platform::resolve_path("/webmail/templates/default") : session.template_dir;
  const std::string& lang = preference.lang;
  const bool lang_ok = !lang.empty() && lang.size() <= 16 &&
                       lang.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-") ==
                           std::string::npos;
  if (lang_ok) {
    if (auto v = file_env(base + "/messages/" + lang + ".msg", key)) return v;
  }
  return file_env(base + "/messages/en.msg", key);
}
