// Bulk filling of a folder: many messages written as Maildir files and
// appended to the folder's index under one lock, with one header update and
// one sync at the end (a delivery syncs three times per message). Used by
// demo-seed to build large mailboxes quickly; the result is what the same
// number of deliveries would leave, read by the same mailbox calls.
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
// the user's folder. On failure nothing is added: the index header keeps
// its count and the files written so far are removed. 0; -1 invalid
// argument; -2 no such folder; -3 the index is damaged; -4 a file could not
// be written (or the index would overflow).
int bulk_append(std::string_view user_id, std::string_view folder_id, uint32_t count,
                const std::function<void(uint32_t, BulkMessage&)>& make);

// The number of entries in the folder's index (0 for a folder without
// mail), or a negative status as above.
long folder_records(std::string_view user_id, std::string_view folder_id);

}  // namespace admin
