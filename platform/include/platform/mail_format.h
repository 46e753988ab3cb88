// On-disk layout of the mail store: the folder list and the per-folder
// mailbox index. All integers are big-endian (be_record.h).
//
// Folder list "<home>/.folders": a 32-byte header, then one 292-byte folder
// record per folder, system folders first. Each record carries the folder's
// counters (copied from its index header on every change), so all of a
// user's folders are counted with one read.
//
// Mailbox index "<home>/<folder id>.DIR/.index": a 64-byte header holding
// the folder's counters, then one 296-byte entry per message, oldest first;
// entries are only ever appended (a message taken out keeps its entry,
// marked removed), so the n newest are the last n and are read with one
// positioned read while no entry near the end is marked removed. The header's record count is the truth: an
// entry past it (left by an interrupted delivery) is overwritten by the
// next one. Writers hold an exclusive lock on the index file.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/be_record.h"

namespace platform::mailfmt {

namespace be = platform::be;

struct FolderListHeader {
  static constexpr size_t kSize = 32;
  static constexpr unsigned char kMagic[4] = {'W', 'M', 'F', 'L'};
  static constexpr uint32_t kVersion = 1;
  using Magic = be::Raw<0, 4>;
  using Version = be::U32<4>;
  using RecordSize = be::U32<8>;
  using Count = be::U32<12>;
};
static_assert(be::layout_ok<FolderListHeader::kSize, FolderListHeader::Magic, FolderListHeader::Version,
                            FolderListHeader::RecordSize, FolderListHeader::Count>());

struct Folder {
  static constexpr size_t kSize = 292;
  using Id = be::Text<0, 64>;
  using Title = be::Text<64, 42>;  // in the title charset
  using Flag = be::U8<106>;        // bit 0: not counted in the mail size
  using Kind = be::U8<107>;        // 1 system folder, 0 the user's own
  using Messages = be::U32<108>;
  using Unread = be::U32<112>;
  using Fresh = be::U32<116>;      // delivered and not yet seen by a reader
  using Bytes = be::U64<120>;
  using LastArrival = be::U64<128>;  // seconds since 1970, 0 when none
  using TitleCharset = be::U8<233>;
};
static_assert(Folder::Id::offset == 0 && Folder::Title::offset == 64 && Folder::Flag::offset == 106 &&
              Folder::TitleCharset::offset == 233);
static_assert(be::layout_ok<Folder::kSize, Folder::Id, Folder::Title, Folder::Flag, Folder::Kind,
                            Folder::Messages, Folder::Unread, Folder::Fresh, Folder::Bytes,
                            Folder::LastArrival, Folder::TitleCharset>());

struct IndexHeader {
  static constexpr size_t kSize = 64;
  static constexpr unsigned char kMagic[4] = {'W', 'M', 'I', 'X'};
  static constexpr uint32_t kVersion = 1;
  using Magic = be::Raw<0, 4>;
  using Version = be::U32<4>;
  using EntrySize = be::U32<8>;
  using HeaderSize = be::U32<12>;
  using Records = be::U32<16>;  // entries written
  using Messages = be::U32<20>;
  using Unread = be::U32<24>;
  using Fresh = be::U32<28>;
  using Bytes = be::U64<32>;
  using NextUid = be::U32<40>;
  using LastArrival = be::U64<48>;
};
static_assert(be::layout_ok<IndexHeader::kSize, IndexHeader::Magic, IndexHeader::Version,
                            IndexHeader::EntrySize, IndexHeader::HeaderSize, IndexHeader::Records,
                            IndexHeader::Messages, IndexHeader::Unread, IndexHeader::Fresh,
                            IndexHeader::Bytes, IndexHeader::NextUid, IndexHeader::LastArrival>());

struct Entry {
  static constexpr size_t kSize = 296;
  using Uid = be::U32<0>;
  using Flags = be::U32<4>;
  using Size = be::U32<8>;  // bytes of the message file (capped)
  using SubjectCharset = be::U8<12>;
  using Arrival = be::U64<16>;
  using FileName = be::Text<24, 80>;  // Maildir base name, under new/
  using From = be::Text<104, 76>;     // sender's address
  using Subject = be::Text<180, 116>; // in the subject charset
};
static_assert(Entry::SubjectCharset::offset == 12 && Entry::Subject::offset == 180);
static_assert(be::layout_ok<Entry::kSize, Entry::Uid, Entry::Flags, Entry::Size, Entry::SubjectCharset,
                            Entry::Arrival, Entry::FileName, Entry::From, Entry::Subject>());

struct RemovedRecord {
  static constexpr size_t kSize = 4;
  using Record = be::U32<0>;
};
static_assert(be::layout_ok<RemovedRecord::kSize, RemovedRecord::Record>());

// Entry flags.
inline constexpr uint32_t kSeen = 1;
// Taken out of the folder (moved to Trash): the entry stays in place, so
// positions and uids never move, but it is no longer listed, counted or
// opened. The header's Records less Messages is the number of such entries.
inline constexpr uint32_t kRemoved = 2;
inline constexpr uint32_t kFresh = 4;  // in new/, not yet seen by a reader

// File names.
inline constexpr std::string_view kFolderListName = ".folders";
inline constexpr std::string_view kIndexName = ".index";
// Beside the index: the record numbers of the entries marked removed,
// ascending, one RemovedRecord each. It only spares listing a walk past the
// removed entries; a list that does not match the header's count of them
// is not used.
inline constexpr std::string_view kRemovedName = ".removed";
inline constexpr std::string_view kFolderDirSuffix = ".DIR";

// ---- index header helpers, shared by the mailbox library and the bulk writer

using IndexHeaderBytes = be::Bytes<IndexHeader::kSize>;

// Byte offset of index entry `index`.
inline off_t index_entry_offset(uint64_t index) {
  return static_cast<off_t>(IndexHeader::kSize + index * Entry::kSize);
}

// True when the header describes content of `size` bytes consistently; a
// header that fails this is never trusted or rewritten.
inline bool index_header_ok(const IndexHeaderBytes& h, uint64_t size) {
  using H = IndexHeader;
  if (!std::ranges::equal(be::raw<H::Magic>(h), H::kMagic) || be::get<H::Version>(h) != H::kVersion ||
      be::get<H::EntrySize>(h) != Entry::kSize || be::get<H::HeaderSize>(h) != H::kSize)
    return false;
  const uint32_t records = be::get<H::Records>(h);
  const uint32_t messages = be::get<H::Messages>(h);
  return static_cast<uint64_t>(index_entry_offset(records)) <= size && messages <= records &&
         be::get<H::Unread>(h) <= messages && be::get<H::Fresh>(h) <= messages &&
         be::get<H::NextUid>(h) > records;
}

// The header of an empty index.
inline IndexHeaderBytes index_new_header() {
  using H = IndexHeader;
  IndexHeaderBytes h{};
  be::put_raw<H::Magic>(h, H::kMagic);
  be::put<H::Version>(h, H::kVersion);
  be::put<H::EntrySize>(h, Entry::kSize);
  be::put<H::HeaderSize>(h, H::kSize);
  be::put<H::NextUid>(h, 1);
  return h;
}

}  // namespace platform::mailfmt
