// The folder list reader: any bytes give the system folders first and only
// valid, distinct folder ids.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<FolderRecord> folders;
  platform::parse_folder_list(bytes, folders);
  // Whatever the bytes, the reader must produce at least five folders, the first five being
  // kSystemFolders in order.
  if (folders.size() < 5) std::abort();
  std::set<std::string> ids;
  for (size_t i = 0; i < folders.size(); ++i) {
    const std::string_view id = folders[i].id();
    if (i < 5 && id != kSystemFolders[i]) std::abort();
    // Each id must be valid and appear only once; set::insert reports a duplicate through .second.
    if (!platform::valid_folder_id(id) || !ids.insert(std::string(id)).second) std::abort();
    int m = 0, u = 0, f = 0, kb = 0;
    // Counting each folder must succeed and give no negative total.
    if (count_mails2("", folders[i], m, u, f, kb, 0) != 0 || m < 0 || u < 0 || f < 0 || kb < 0) std::abort();
  }
  return 0;
}
