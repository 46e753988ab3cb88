#include "bulk_mail.h"

#include "platform/mbx.h"

namespace admin {

long folder_records(std::string_view user_id, std::string_view folder_id) {
  MBX_Handle handle;
  const int rc = MBX_Open(handle, user_id, folder_id, MBX_READ);
  if (rc != 0) return rc;
  const long records = handle.records;
  MBX_Close(handle);
  return records;
}

int bulk_append(std::string_view user_id, std::string_view folder_id, uint32_t count,
                const std::function<void(uint32_t, BulkMessage&)>& make) {
  BulkMessage m;  // the texts the views of the batch's message point into
  const auto to_batch = [&](uint32_t i, MBX_BatchMessage& out) {
    m = BulkMessage{};
    make(i, m);
    out.text = m.text;
    out.info.subject = m.subject;
    out.info.subject_charset = m.subject_charset;
    out.info.from = m.from;
    out.arrival = m.arrival;
    out.seen = m.seen;
  };
  // Demonstration mail can be thrown away and seeded again: its files are
  // left to the kernel's writeback (syncing 100,000 of them would add over
  // a second to a large seed).
  return MBX_MsgAppendBatch(user_id, folder_id, count, to_batch, nullptr, MBX_SYNC_INDEX);
}

}  // namespace admin
