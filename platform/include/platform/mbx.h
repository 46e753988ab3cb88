// The mailbox index of a folder: reading its entries, newest first, and
// adding messages (their Maildir files and their entries) under the
// folder's lock, one delivered message or a batch of many. Layout in
// mail_format.h.
//
// Status codes: 0 success; -1 invalid argument (user or folder id); -2 the
// folder is not one of the user's; -3 the index is damaged; -4 a file could
// not be read or written (or the index has no room for more uids); -5 no
// such message in the folder (also one moved out of it).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/mail_format.h"
#include "platform/status.h"

// One entry of the index: 296 bytes, subject charset at 12 and subject at
// 180 (mail_format.h), so a list of entries has a stride of 296 bytes.
struct MBX_IdxEntry {
  platform::be::Bytes<platform::mailfmt::Entry::kSize> raw{};

  uint32_t uid() const;
  uint32_t flags() const;
  uint32_t size() const;
  uint8_t subject_charset() const;
  uint64_t arrival() const;
  std::string_view file_name() const;
  std::string_view from() const;
  std::string_view subject() const;
};
static_assert(sizeof(MBX_IdxEntry) == 296);

// An open index: filled by MBX_Open, released by MBX_Close.
struct MBX_Handle {
  platform::UniqueFd fd;  // the index file (none for a folder that never had mail)
  std::string folder;
  std::string dir;        // the folder's directory
  uint32_t records = 0;   // entries when opened
  uint32_t messages = 0;  // of them, the ones not removed
  // The record numbers of the removed ones, ascending, when the list kept
  // beside the index matches the header (else empty: listing walks past them).
  std::vector<uint32_t> removed;
  bool open = false;
};

inline constexpr int MBX_READ = 1;

// Opens the index of one of the user's folders for reading (mode 1). A folder
// without mail opens with no entries. 0, or a negative status.
int MBX_Open(MBX_Handle& handle, std::string_view user_id, std::string_view folder_id, int mode);
// The entries at positions first..last (inclusive); with order 1 position 0
// is the newest message, with order 0 the oldest. Positions count only the
// messages in the folder (entries marked removed are passed over); positions
// past the end are left out. While no entry is removed this is one read of
// the entries asked for; otherwise the entries from the list's start end up
// to the last removed one are read as well. 0 with the entries in `list` and their number in `count`, or a
// negative status (list empty, count 0).
int MBX_IdxListGet(MBX_Handle& handle, long first, long last, int order, std::vector<MBX_IdxEntry>& list,
                   int& count);
int MBX_Close(MBX_Handle& handle);

// The message's id text: 16 upper-case hex digits, its arrival time (low 32
// bits) and its uid. Returns the length, or -1 when `out` cannot hold it.
int MBX_MsgIDGen(const MBX_IdxEntry& entry, std::span<char> out);

struct MBX_MsgRef {
  uint32_t arrival = 0;
  uint32_t uid = 0;
};
// Reads an id text made by MBX_MsgIDGen. 0, or -1 when it is not one.
int MBX_MsgIDParse(std::string_view id, int unused, MBX_MsgRef& out);

// What the index keeps of a new message besides its size.
struct MBX_NewMessage {
  std::string_view subject;  // in subject_charset; cut to fit on a character boundary
  int subject_charset = 0;
  std::string_view from;     // the sender's address
};

// One message of a batch, filled by the caller's callback. The views must
// stay valid until the callback is called again or the batch returns.
struct MBX_BatchMessage {
  std::string_view text;  // the whole message file
  MBX_NewMessage info;
  uint64_t arrival = 0;   // seconds since 1970; 0: the time of the append
  bool seen = false;      // true: stored as read (neither unread nor fresh)
};

// Makes message `index` (0 for the oldest of the batch) into `out`, which
// comes in reset to its defaults.
using MBX_MakeMessage = std::function<void(uint32_t index, MBX_BatchMessage& out)>;

// How far a batch makes sure of the disk before its header counts its
// messages (MBX_MsgAppendBatch).
inline constexpr int MBX_SYNC_ALL = 0;    // the message files, their names in new/ and the entries
// Only the names in new/ and the entries: the files' contents are left to
// the kernel's own writeback, so after a crash the index may count a message
// whose file is empty. For mail that can be made again (demonstration data).
inline constexpr int MBX_SYNC_INDEX = 1;

// Appends `count` messages made by `make` to a folder of the user: each is
// written as a new Maildir file (tmp/, then new/) and gets an index entry
// with the next uid, in the order made. The folder's lock is taken once the
// files of the first 4096 messages are in tmp/ (so a single delivery never
// holds it while writing) and kept to the end; the entries are written 4096
// at a time, and the index header and the folder list's counters once, at
// the end, after one sync: with MBX_SYNC_ALL a batch of up to 16 messages
// syncs each file as it is written and then new/ and the index, a larger one
// syncs the file system once. On failure nothing stays behind: the files
// written are removed and the index keeps its header and its size (also
// when `make` throws; the exception passes on). 0 (with the entry of the
// last message in `last` when given), or a negative status (-1 also for a
// missing callback or an unknown `sync`); with count 0 nothing is written
// and the result is that of the folder checks.
int MBX_MsgAppendBatch(std::string_view user_id, std::string_view folder_id, uint32_t count,
                       const MBX_MakeMessage& make, MBX_IdxEntry* last = nullptr, int sync = MBX_SYNC_ALL);

// Delivers a message into a folder of the user: a batch of one, arriving
// now and unread. 0 (with the stored entry in `stored` when given), or a
// negative status.
int MBX_MsgAppend(std::string_view user_id, std::string_view folder_id, std::string_view message,
                  const MBX_NewMessage& info, MBX_IdxEntry* stored = nullptr);

namespace platform {

inline constexpr int kMbxNoMessage = -5;

// Finds message `id` (an MBX_MsgIDGen text) in an index opened by MBX_Open:
// a binary search on the uid (uids ascend in the index), so a few reads
// whatever the folder's size. The arrival time must match the id's too, and
// an entry marked removed is not found. Codes: -1 an id MBX_MsgIDParse does
// not read, -4 a read failed, kMbxNoMessage.
Status mbx_find(const MBX_Handle& handle, std::string_view id, MBX_IdxEntry& entry);

// The path of a found message's file in the handle's folder, or "" when the
// entry's file name is not a plain name (so no path leaves the folder).
std::string mbx_message_path(const MBX_Handle& handle, const MBX_IdxEntry& entry);

// Marks message `id` of one of the user's folders seen (read) or not, under
// the folder's lock: the entry's flags, the index header's Unread and Fresh
// and the folder list's copy of them, so the start page's counts follow.
// Seeing a message also ends its being fresh. `changed`, when given, tells
// whether the flag was changed (false when it already was so). Codes as
// MBX_Open's, and kMbxNoMessage.
Status mbx_set_seen(std::string_view user_id, std::string_view folder_id, std::string_view id, bool seen,
                    bool* changed = nullptr);

// Moves message `id` of one of the user's folders into "@.trash", under the
// locks of both folders (the source's first; Trash is only ever taken
// second, so two moves never wait on each other). The file is linked into
// Trash and its entry appended there (new uid, flags kept), then the
// source's entry is marked removed and its counters lowered, and only then
// is the source's file name removed. A failure before the source's header
// is written undoes the Trash side, so the message is in one folder or the
// other; only a crash between the two header writes can leave it in both,
// never in none. `moved`, when given, gets the entry as Trash holds it.
// -1 for a message already in Trash; otherwise codes as mbx_set_seen.
Status mbx_move_to_trash(std::string_view user_id, std::string_view folder_id, std::string_view id,
                         MBX_IdxEntry* moved = nullptr);

// Reads index content for tests and fuzzing: validates the header against
// the content's size and lists the last `n` entries, newest first, with the
// list of removed records `removed` when it is one that matches (any bytes
// may be given: a list that does not match is not used). 0 or -3.
int mbx_parse_index(std::string_view data, size_t n, std::vector<MBX_IdxEntry>& out, std::string_view removed = {});

// The list of removed records kept beside an index of `records` entries of
// which `holes` are removed: true with the records, ascending, when `data`
// is such a list (its length, order and range right), else false (out empty).
bool parse_removed_list(std::string_view data, uint32_t records, uint32_t holes, std::vector<uint32_t>& out);

}  // namespace platform
