// Message texts in the signed-in user's language.
#include <string>

#include "platform/config.h"
#include "platform/request.h"
#include "platform/root.h"

OptStr lang_env(const platform::Request& rq, std::string_view key) {
  const std::string& dir = rq.session().template_dir;
  const std::string base = dir.empty() ? platform::resolve_path("/webmail/templates/default") : dir;
  const std::string& lang = rq.preference().lang;
  const bool lang_ok = !lang.empty() && lang.size() <= 16 &&
                       lang.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-") ==
                           std::string::npos;
  if (lang_ok) {
    if (auto v = file_env(base + "/messages/" + lang + ".msg", key)) return v;
  }
  return file_env(base + "/messages/en.msg", key);
}
