#include "platform/root.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace platform {
namespace {

// `relative` taken from the working directory. Apart, so that the usual
// absolute root costs no page-sized buffer on the stack.
[[gnu::noinline, gnu::cold]] std::string from_working_directory(const std::string& relative) {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return relative;
  return std::string(cwd) + "/" + relative;
}

std::optional<std::string>& cached_root() {
  static std::optional<std::string> root;
  return root;
}

}  // namespace

const std::string& webmail_root() {
  auto& root = cached_root();
  if (!root) {
    const char* env = std::getenv("WEBMAIL_ROOT");
    std::string value = (env && *env) ? env : "/webmail";
    // A relative root is taken from the directory the program started in:
    // paths made from it are resolved again later, and must not gain the
    // root a second time.
    if (value.front() != '/') value = from_working_directory(value);
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    root = std::move(value);
  }
  return *root;
}

std::string resolve_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/webmail";
  // A path already under the root stays as it is: callers pass on paths
  // made from resolved ones, and a root inside /webmail (/webmail/test) must
  // not gain its name a second time.
  const std::string& root = webmail_root();
  if (root != kPrefix && path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/'))
    return std::string(path);
  if (path.substr(0, kPrefix.size()) == kPrefix &&
      (path.size() == kPrefix.size() || path[kPrefix.size()] == '/')) {
    std::string out = webmail_root();
    out.append(path.substr(kPrefix.size()));
    return out;
  }
  if (!path.empty() && path.front() != '/') {
    std::string out = webmail_root();
    out.push_back('/');
    out.append(path);
    return out;
  }
  return std::string(path);
}

void reset_root_for_tests() { cached_root().reset(); }

}  // namespace platform
