// The published-folder readers over any cache file and .mfp file: the cache
// reader keeps one record per whole 276 bytes, and the whole-list answer
// (MFP_PublishedFolders) is the answer of MFP_InitHandle and MFP_IsBlog
// folder by folder.
//
// Input: one byte of choices (bit 0: the .mfp file's mode is 0700, else 0600;
// bits 1-2: which folder the .mfp file belongs to; bit 3: no .mfp file),
// then the cache file and the .mfp file, split at the middle.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "maildata/folder_pub.h"
#include "platform/charset.h"
#include "platform/config.h"
#include "platform/folder.h"
#include "platform/root.h"
#include "platform/users.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kFolders[] = {"@.alpha", "@.beta", "@.averyveryverylong", "@.averyveryveryother"};

// A root with the user "fz" and its folders, made once and removed at exit.
struct Fixture {
  std::filesystem::path root;
  std::string home;
  std::vector<FolderRecord> folders;
  Fixture() {
    char tmpl[] = "/tmp/webmail-fuzz-pub-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("WEBMAIL_ROOT", root.c_str(), 1);
    platform::reset_root_for_tests();
    platform::reset_config_cache_for_tests();
    std::filesystem::create_directories(root / "usr/fz/folder_pub");
    std::filesystem::create_directories(root / "log");
    std::ofstream(root / "usr/fz/.account") << "level=0\n";
    for (const auto id : kFolders) check(platform::folder_add("fz", id, "t", MLC_UTF8, 0) == 0);
    home = user_home("fz");
    const auto list = platform::folder_list("fz");
    folders.assign(list.begin(), list.end());
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void write(const std::string& path, std::string_view content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
  ::chmod(path.c_str(), mode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view cache_bytes = rest.substr(0, rest.size() / 2);
  const std::string_view mfp_bytes = rest.substr(rest.size() / 2);

  const auto parsed = MFP_ParseFolderCache(cache_bytes);
  check(parsed.size() == cache_bytes.size() / 276);
  // An id without its terminator fills the field; it matches no folder.
  for (const auto& r : parsed) check(r.folder().size() <= maildata::folderpub::CacheRecord::Folder::width);
  (void)MFP_HeaderPublished(mfp_bytes);

  const std::string dir = fx.home + "/folder_pub/";
  write(dir + "folder_pub_cache", cache_bytes, 0600);
  for (const auto id : kFolders) std::filesystem::remove(dir + std::string(id.substr(0, 15)) + ".mfp");
  if (!(choice & 8)) {
    const std::string_view owner = kFolders[(choice >> 1) & 3];
    write(dir + std::string(owner.substr(0, 15)) + ".mfp", mfp_bytes, (choice & 1) ? 0700 : 0600);
  }

  std::vector<MFP_CacheRecord> cache;
  const int rc = MFP_GetFolderCache("fz", cache);
  check(rc == 0 && cache.size() == parsed.size());
  const MFP_Session session{"fz", "localhost"};
  const auto all = MFP_PublishedFolders(session, "fz", fx.folders, cache);
  check(all.size() == fx.folders.size());
  for (size_t i = 0; i < fx.folders.size(); ++i) {
    MFP_Handle handle;
    const int init = MFP_InitHandle(&handle, session, "fz", fx.folders[i].id());
    check((init == 0) == handle.valid);
    check(init == 0 || platform::is_system_folder(fx.folders[i].id()));
    check(all[i] == MFP_IsBlog(&handle, cache));
  }
  return 0;
}
