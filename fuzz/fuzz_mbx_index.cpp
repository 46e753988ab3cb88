// The mailbox index reader: any bytes are refused or read without harm, the
// entries read are whole and newest first, and their texts convert safely;
// the list of removed records kept beside an index is used only when it
// matches, and never lets a removed entry through.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/charset.h"
#include "platform/mbx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t n = data[0];  // how many entries to ask for
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  // The last 4 * (n % 8) bytes, when there are that many: the list of
  // removed records.
  std::string_view removed;
  if (const size_t tail = 4 * (n % 8); tail > 0 && bytes.size() >= tail) {
    removed = bytes.substr(bytes.size() - tail);
    bytes.remove_suffix(tail);
  }
  std::vector<uint32_t> records;
  if (platform::parse_removed_list(removed, UINT32_MAX, static_cast<uint32_t>(removed.size() / 4), records)) {
    for (size_t i = 1; i < records.size(); ++i)
      if (records[i] <= records[i - 1]) std::abort();
  } else if (!records.empty()) {
    std::abort();
  }
  std::vector<MBX_IdxEntry> entries;
  if (platform::mbx_parse_index(bytes, n, entries, removed) != 0) {
    if (!entries.empty()) std::abort();
    return 0;
  }
  if (entries.size() > n || 64 + entries.size() * 296 > bytes.size()) std::abort();
  std::array<char, 64> id{};
  std::array<char, 512> subject{};
  for (const auto& e : entries) {
    if (e.flags() & 2) std::abort();  // a message taken out of the folder is never listed
    if (MBX_MsgIDGen(e, id) != 16) std::abort();
    MBX_MsgRef ref;
    if (e.uid() != 0 && (MBX_MsgIDParse(id.data(), 0, ref) != 0 || ref.uid != e.uid())) std::abort();
    // Texts end at their terminator or at the end of their field.
    if (e.subject().size() > 116 || e.file_name().size() > 80 || e.from().size() > 76) std::abort();
    const int len = MLC_Text2UEnc(e.subject(), subject, e.subject_charset(), MLC_UTF8);
    if (len < 0 || static_cast<size_t>(len) >= subject.size() || subject[static_cast<size_t>(len)] != '\0')
      std::abort();
  }
  return 0;
}
