// Message texts in the signed-in user's language.
#include <string>

#include "platform/config.h"
#include "platform/request.h"
#include "platform/root.h"

// Lists at most two files, most wanted first: the user's language file, then en.msg; an empty
// session template directory falls back to the default.
std::vector<std::string> lang_env_files(const platform::Request& rq) {
  const std::string& dir = rq.session().template_dir;
  const std::string base = dir.empty() ? platform::resolve_path("/webmail/templates/default") : dir;
  const std::string& lang = rq.preference().lang;
  // Only 1 to 16 letters, "_" or "-" pass, so no "/" or "." can enter the path.
  const bool lang_ok = !lang.empty() && lang.size() <= 16 &&
                       lang.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-") ==
                           std::string::npos;
  std::vector<std::string> files;
  if (lang_ok && lang != "en") files.push_back(base + "/messages/" + lang + ".msg");
  files.push_back(base + "/messages/en.msg");
  return files;
}

// The first file holding the key wins.
OptStr lang_env(const platform::Request& rq, std::string_view key) {
  for (const std::string& file : lang_env_files(rq))
    if (auto v = file_env(file, key)) return v;
  return std::nullopt;
}
