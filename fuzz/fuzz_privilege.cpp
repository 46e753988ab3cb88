// Privilege files: the grant list (etc/privilege.list) and the level bits of
// etc/level.conf, read from a private root as the programs read them. The
// input is split at its first form feed: grant list, then level.conf.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/config.h"
#include "platform/privilege.h"
#include "platform/root.h"

namespace {

// A private root, removed when the process ends.
struct PrivateRoot {
  std::string dir;
  PrivateRoot() {
    char tmpl[] = "/tmp/webmail-fuzz-priv-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) std::abort();
    dir = made;
    std::filesystem::create_directories(dir + "/etc");
    ::setenv("WEBMAIL_ROOT", made, 1);
    platform::reset_root_for_tests();
  }
  ~PrivateRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void write(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) std::abort();
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const PrivateRoot root;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t ff = input.find('\f');
  const std::string_view grants = input.substr(0, ff);
  const std::string_view levels = ff == std::string_view::npos ? std::string_view() : input.substr(ff + 1);
  write(root.dir + "/etc/privilege.list", grants);
  write(root.dir + "/etc/level.conf", levels);
  platform::reset_config_cache_for_tests();

  MAA_FCL list;
  check(MAA_FCLLoad(list) == 0);
  for (const auto& g : list.grants) {
    // Every grant is a line's three tab-separated fields.
    check(g.user.find_first_of("\t\n") == std::string::npos);
    check(g.domain.find_first_of("\t\n") == std::string::npos);
    check(g.code.find('\n') == std::string::npos);
    if (!g.user.empty() && !g.code.empty()) {
      check(MAU_PrivilegeCheck(list, g.user, g.domain, g.code) == 1);
      check(MAU_PrivilegeCheck(list, g.user, "", "") == 0);
    }
  }
  MAA_FCLClose(list);
  for (const int level : {0, 1, 7, -1, 1 << 30})
    for (const uint32_t bit : {0x8000U, 0x10000U, 0x20000U, 0x80000000U}) {
      const int granted = level_priv_check(level, bit);
      check(granted == 0 || granted == 1);
    }
  return 0;
}
