// Bulk filling of a folder for demo-seed: messages made as owned texts and
// appended as one batch of the mailbox library (MBX_MsgAppendBatch: one
// lock, one header update and one sync at the end, of new/ and the index
// only: MBX_SYNC_INDEX), so large mailboxes are built quickly and read like
// delivered mail.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace admin {

struct BulkMessage {
  std::string subject;       // in subject_charset, cut to the index field
  int subject_charset = 0;   // MLC_* value
  std::string from;          // sender's address
  std::string text;          // the whole message file
  uint64_t arrival = 0;      // seconds since 1970
  bool seen = true;          // false: unread and fresh
};

// Appends `count` messages made by `make(i)` (i from 0, oldest first) to
// the user's folder. On failure nothing is added. 0, or a negative status
// of MBX_MsgAppendBatch (mbx.h).
int bulk_append(std::string_view user_id, std::string_view folder_id, uint32_t count,
                const std::function<void(uint32_t, BulkMessage&)>& make);

// The number of entries in the folder's index (0 for a folder without
// mail), or a negative status as above.
long folder_records(std::string_view user_id, std::string_view folder_id);

}  // namespace admin
