// webmail-admin demo-seed: demonstration data for one account, either a
// lived-in start page or (--large) a heavy account for benchmarks.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bulk_mail.h"
#include "commands.h"
#include "forward/filter.h"
#include "forward/forward_list.h"
#include "maildata/doc_quota.h"
#include "maildata/folder_pub.h"
#include "platform/charset.h"
#include "platform/mail_text.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/login_record.h"
#include "platform/mbx.h"
#include "platform/mstr.h"
#include "platform/quota.h"
#include "platform/users.h"
#include "profile/profile.h"

namespace admin {
namespace {

// Printed both by --help and, on a bad command line, as usage.
constexpr std::string_view kHelp =
    "usage: webmail-admin demo-seed [USER] [--user USER] [--large] [--messages N] [--folders N]\n"
    "Fills an account with demonstration data. USER defaults to demo; a missing\n"
    "account is made without a password (set one with 'user passwd').\n"
    "\n"
    "Without --large: a start page in TwoColLayout with message lists of the inbox\n"
    "and of a second folder (\"Work\", @.work), an RSS panel with a feed address,\n"
    "the virus statistics, the folder summary, the storage, the recent sign-ins,\n"
    "the forwarding panel and the three calendar panels; a dozen messages\n"
    "delivered into the inbox, then three to read on the mail pages (a letter\n"
    "in Latin-1, an HTML newsletter with a picture from the web and an\n"
    "attachment, a note in Big5), and a few into Work, Work published, a quota of\n"
    "500 MiB with 120 MiB of documents, a dozen sign-ins (one of them from a\n"
    "network the account seldom uses), two filter rules that forward mail, and a\n"
    "week of events and of bookings made by and to the user, from today on.\n"
    "\n"
    "--large: a heavy account for the benchmarks: an inbox of N messages\n"
    "(--messages, default 100000), N folders of the user's own (--folders, default\n"
    "200, ids @.f001 ...) holding a few messages each, every 25th published, a\n"
    "full sign-in log (100 sign-ins and 100 failed attempts), the same quota and\n"
    "documents, a forward list with a time window (when the account has none),\n"
    "ten more filter rules, two years of calendar (an appointment each working\n"
    "day, a booking every fourth), and a full start page: every module, the\n"
    "message list and RSS panels several times. The messages are written in\n"
    "bulk (one index update per folder).\n"
    "\n"
    "Running it again adds only what is missing: panels the page lacks, folders\n"
    "that do not exist, messages up to the inbox size, filter rules the file\n"
    "lacks; a folder that already has mail keeps it, a forward list stays as it\n"
    "is, a calendar with events keeps them, and panels the user moved or changed\n"
    "stay as they are. The layout is set only on a page the account did not have\n"
    "yet. A folder is published only when it was never published or taken back,\n"
    "the quota and the documents only when the account has none, the sign-ins\n"
    "only into an empty sign-in log.\n";

// These are the defaults for --messages and --folders; both are used only with --large.
constexpr uint32_t kLargeMessages = 100000;
constexpr uint32_t kLargeFolders = 200;

// user holds the normalized account id. messages and folders matter only when large is set.
struct Options {
  std::string user;
  bool large = false;
  uint32_t messages = kLargeMessages;
  uint32_t folders = kLargeFolders;
};

// Each field counts what this run added, not what the account holds. cmd_demo_seed prints them at
// the end.
struct Tally {
  int panels = 0;
  int folders = 0;
  long messages = 0;
  int rules = 0;
  long events = 0;
  int published = 0;
  int signins = 0;
};

// ---------------------------------------------------------------- texts

// Deterministic choice from a list by a message number.
template <size_t N>
std::string_view pick(const std::string_view (&list)[N], uint32_t i) {
  // The product wraps in 32-bit unsigned arithmetic before % N. The same i always picks the same
  // entry, and consecutive numbers spread over the list.
  return list[(i * 2654435761U) % N];
}

constexpr std::string_view kSenders[] = {
    "alice@example.org", "bob@example.net",     "carol@example.com", "dave@example.org",
    "erin@example.net",  "frank@example.com",   "grace@example.org", "news@example.com",
    "billing@example.net", "team@example.org",
};

constexpr std::string_view kSubjects[] = {
    "Weekly status report",     "Lunch on Thursday?",        "Invoice for March",
    "Re: project timeline",     "Meeting notes",             "Your order has shipped",
    "Fwd: travel plans",        "Quarterly figures",         "Reminder: team offsite",
    "Question about the draft", "Welcome aboard",            "Re: Re: budget review",
};

// Subjects that exercise the charset conversion of the message lists,
// written in UTF-8 here and stored in the charset named beside them.
struct ForeignSubject {
  std::string_view utf8;
  int charset;
};
// make_message converts each UTF-8 text into the charset beside it. The last entry stays UTF-8.
constexpr ForeignSubject kForeign[] = {
    {"Caf\xc3\xa9 au lait \xc3\xa0 la r\xc3\xa9union", MLC_ISO_8859_1},
    {"\xe6\x9c\x83\xe8\xad\xb0\xe9\x80\x9a\xe7\x9f\xa5", MLC_BIG5},                   // meeting notice
    {"\xe4\xbc\x9a\xe8\xae\xae\xe7\xba\xaa\xe8\xa6\x81", MLC_GB2312},                 // minutes
    {"\xe3\x81\x8a\xe7\x9f\xa5\xe3\x82\x89\xe3\x81\x9b", MLC_ISO_2022_JP},            // notice
    {"\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82 \xd0\xb7\xd0\xb0 \xd0\xbc\xd0\xb0\xd0\xb9", MLC_KOI8_R},
    {"Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen \xe2\x80\x94 \xe2\x9c\x93", MLC_UTF8},
};

std::string convert(std::string_view text, int from, int to) {
  // The buffer allows four bytes per input byte plus 16. A conversion result not above zero leaves
  // an empty string.
  std::string out(text.size() * 4 + 16, '\0');
  const int n = MLC_Text2UEnc(text, out, from, to);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Any byte below 0x20 or from 0x7f up makes the subject need an encoded word, so a tab counts the
// same as non-ASCII text.
bool plain_ascii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x7f || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// The time is formatted in UTC, which is why the offset is written literally as +0000.
std::string rfc2822_date(uint64_t when) {
  const auto t = static_cast<time_t>(when);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// Subject (stored charset), sender and message file of message number i.
void make_message(uint32_t i, uint64_t arrival, std::string_view to, BulkMessage& m) {
  m.from = std::string(pick(kSenders, i));
  m.arrival = arrival;
  std::string header_subject;
  // The subject is chosen from i. When i%97 is 96 there is no subject; this is checked first
  // (i=96, 193, ...). Otherwise, when i%7 is 3, a foreign subject is used, chosen by i/7: i=3
  // gives kForeign[0] and i=10 gives kForeign[1]. All other numbers get a list subject. Appending
  // "#i+1" makes every subject distinct.
  if (i % 97 == 96) {
    // No subject: the lists show their own text for these.
  } else if (i % 7 == 3) {
    const ForeignSubject& f = kForeign[(i / 7) % std::size(kForeign)];
    m.subject_charset = f.charset;
    // m.subject keeps the bytes in the stored charset for the index. The header carries those same
    // bytes base64-encoded, under the charset's name.
    m.subject = convert(f.utf8, MLC_UTF8, f.charset) + " #" + std::to_string(i + 1);
    header_subject = "=?" + std::string(MLC_CharsetValueToName(f.charset)) + "?B?" + platform::base64_encode(m.subject) + "?=";
  } else {
    m.subject_charset = MLC_UTF8;
    m.subject = std::string(pick(kSubjects, i)) + " #" + std::to_string(i + 1);
    // An ASCII-only subject goes into the header as it is; any other is written as a UTF-8 encoded
    // word.
    header_subject = plain_ascii(m.subject) ? m.subject : "=?UTF-8?B?" + platform::base64_encode(m.subject) + "?=";
  }
  m.text = "Return-Path: <" + m.from + ">\n";
  m.text += "From: <" + m.from + ">\n";
  m.text += "To: <" + std::string(to) + ">\n";
  if (!header_subject.empty()) m.text += "Subject: " + header_subject + "\n";
  m.text += "Date: " + rfc2822_date(arrival) + "\n";
  // Arrival time and message number together make each id distinct within a run.
  m.text += "Message-ID: <" + std::to_string(arrival) + "." + std::to_string(i) + "@demo-seed.invalid>\n";
  // The body is always declared as UTF-8 plain text, whatever charset the subject was stored in.
  m.text += "MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n\n";
  m.text += "Hello,\n\nthis is demonstration message number " + std::to_string(i + 1) +
            ". It was written by webmail-admin demo-seed.\n\n-- \n" + m.from + "\n";
}

// The account id is split into name and domain and joined with '@'.
std::string mail_address(const std::string& user) {
  std::string name;
  std::string domain;
  platform::split_user_id(user, name, domain);
  return name + "@" + domain;
}

// ---------------------------------------------------------------- mail

// Reports a failure of a step (which then returns -1).
int bad(std::string_view message) {
  // Prints through fail() and returns -1, so a step can end with `return bad(...)`.
  fail(message);
  return -1;
}

// Adds a folder unless the user has it. -1 on failure.
int ensure_folder(const std::string& user, std::string_view id, std::string_view utf8_title, int charset,
                  Tally& tally) {
  // An existing folder is kept as it is, title included, and is not counted.
  if (platform::folder_exists(user, id)) return 0;
  const std::string title = convert(utf8_title, MLC_UTF8, charset);
  const int rc = platform::folder_add(user, id, title, charset, 0);
  if (rc == -2) return 0;  // made by someone else meanwhile
  if (rc != 0) {
    fail("cannot add folder " + std::string(id) + " of " + user);
    return -1;
  }
  ++tally.folders;
  return 0;
}

// Delivers `count` messages one by one, the way mail arrives, into a folder
// that has none. -1 on failure.
int deliver_if_empty(const std::string& user, std::string_view folder, uint32_t first, uint32_t count,
                     Tally& tally) {
  // A negative count means the index could not be read. A folder holding any message at all gets
  // nothing.
  const long records = folder_records(user, folder);
  if (records < 0) return bad("cannot open the index of " + std::string(folder));
  if (records > 0) return 0;
  const std::string to = mail_address(user);
  const auto now = static_cast<uint64_t>(std::time(nullptr));
  // Every message gets the same arrival time, now, and the numbers first through first+count-1.
  for (uint32_t i = first; i < first + count; ++i) {
    BulkMessage m;
    make_message(i, now, to, m);
    MBX_NewMessage info;
    // The subject, its charset and the sender are passed next to the raw text for the folder's
    // index.
    info.subject = m.subject;
    info.subject_charset = m.subject_charset;
    info.from = m.from;
    if (MBX_MsgAppend(user, folder, m.text, info) != 0)
      return bad("cannot deliver into " + std::string(folder) + " of " + user);
    ++tally.messages;
  }
  return 0;
}

// Bulk-writes messages so that the folder holds `target` entries, the
// newest arriving now, one every `spacing` seconds before. -1 on failure.
int grow_folder(const std::string& user, std::string_view folder, uint32_t target, uint64_t spacing,
                uint32_t unread, Tally& tally) {
  const long records = folder_records(user, folder);
  if (records < 0) return bad("cannot open the index of " + std::string(folder));
  // Only the shortfall is written. For example, 40 records and a target of 100 add 60 messages,
  // numbered 40 to 99, so subjects continue where the folder left off.
  if (static_cast<uint64_t>(records) >= target) return 0;
  const auto add = static_cast<uint32_t>(target - static_cast<uint64_t>(records));
  const std::string to = mail_address(user);
  const auto now = static_cast<uint64_t>(std::time(nullptr));
  const auto base = static_cast<uint32_t>(records);
  const int rc = bulk_append(user, folder, add, [&](uint32_t i, BulkMessage& m) {
    // Message i=add-1 arrives now, and each earlier one arrives `spacing` seconds before the next.
    make_message(base + i, now - (add - 1 - i) * spacing, to, m);
    // With add 10 and unread 7, messages i=0..2 are seen and i=3..9 unread, so the newest `unread`
    // messages stay unread. unread 0 marks all of them seen.
    m.seen = add - i > unread;
  });
  if (rc != 0)
    return bad("cannot write messages into " + std::string(folder) + " of " + user + " (status " +
                std::to_string(rc) + ")");
  tally.messages += add;
  return 0;
}

// Messages to read on the mail pages, delivered after the dozen of a new
// inbox (so they are the newest): a letter in Latin-1, an HTML newsletter
// with a picture from the web and an attachment, and a note in Big5.
std::vector<std::string> showcase_messages(const std::string& to, uint64_t now) {
  // The three messages share these header lines, and each puts its own From line in front.
  const std::string head = "To: <" + to + ">\nDate: " + rfc2822_date(now) + "\nMIME-Version: 1.0\n";
  std::vector<std::string> out;
  out.push_back("From: =?ISO-8859-1?Q?Ren=E9e_Dupr=E9?= <renee@example.org>\n" + head +
                "Subject: =?ISO-8859-1?Q?Caf=E9_on_Friday?=\n"
                "Content-Type: text/plain; charset=ISO-8859-1\nContent-Transfer-Encoding: 8bit\n\n"
                "Hello,\n\nshall we meet at the caf\xe9 on Friday at ten? I will bring the\n"
                "r\xe9sum\xe9" "s we talked about.\n\nRen\xe9" "e\n");
  out.push_back("From: Example News <news@example.com>\n" + head +
                "Subject: Our spring newsletter\n"
                "Content-Type: multipart/mixed; boundary=\"outer\"\n\n"
                "--outer\nContent-Type: multipart/alternative; boundary=\"inner\"\n\n"
                "--inner\nContent-Type: text/plain; charset=UTF-8\n\n"
                "Spring is here. Read the programme in the attached file.\n"
                "--inner\nContent-Type: text/html; charset=UTF-8\n\n"
                "<html><body style=\"font-family: sans-serif\">\n"
                "<h1 style=\"color: #2a6\">Spring is here</h1>\n"
                "<p><img src=\"https://images.example.com/spring.png\" alt=\"A field of flowers\" width=\"300\"></p>\n"
                "<p>Read the programme in the attached file, or on <a href=\"https://www.example.com/spring\">our site</a>.</p>\n"
                "</body></html>\n"
                "--inner--\n"
                "--outer\nContent-Type: text/plain; charset=UTF-8; name=\"programme.txt\"\n"
                "Content-Disposition: attachment; filename=\"programme.txt\"\n\n"
                "10:00 Welcome\n11:00 Garden walk\n12:30 Lunch\n"
                "--outer--\n");
  out.push_back("From: <chen@example.net>\n" + head + "Subject: =?Big5?B?tPq41bZspfM=?=\n"
                "Content-Type: text/plain; charset=Big5\nContent-Transfer-Encoding: base64\n\n" +
                platform::base64_encode(convert("\xe9\x80\x99\xe6\x98\xaf\xe4\xb8\x80\xe5\xb0\x81\xe6\xb8\xac\xe8\xa9\xa6"
                               "\xe9\x83\xb5\xe4\xbb\xb6\xe3\x80\x82\n",  // a test letter
                               MLC_UTF8, MLC_BIG5)) + "\n");
  // seed_mail pairs texts[k] with its kInfo[k], so the order here must match that table.
  return out;
}

int seed_mail(const Options& o, Tally& tally) {
  const std::string& user = o.user;
  // Without --large: the Work folder is made, the inbox is filled only when it is empty, and then
  // Work is filled.
  if (!o.large) {
    if (ensure_folder(user, "@.work", "Work", MLC_UTF8, tally) != 0) return -1;
    const long inbox = folder_records(user, "@");
    if (inbox < 0) return bad("cannot open the index of @");
    if (inbox == 0) {
      // The twelve plain messages, numbered 0 to 11, go in first. The showcase messages follow and
      // so are the newest.
      if (deliver_if_empty(user, "@", 0, 12, tally) != 0) return -1;
      // For each showcase message, this holds the index subject already in its stored charset, the
      // charset and the sender, in the order of showcase_messages.
      static constexpr struct {
        std::string_view subject;
        int charset;
        std::string_view from;
      } kInfo[] = {
          {"Caf\xe9 on Friday", MLC_ISO_8859_1, "renee@example.org"},
          {"Our spring newsletter", MLC_UTF8, "news@example.com"},
          {"\xb4\xfa\xb8\xd5\xb6\x6c\xa5\xf3", MLC_BIG5, "chen@example.net"},
      };
      const auto texts = showcase_messages(mail_address(user), static_cast<uint64_t>(std::time(nullptr)));
      for (size_t k = 0; k < texts.size(); ++k) {
        MBX_NewMessage info;
        info.subject = kInfo[k].subject;
        info.subject_charset = kInfo[k].charset;
        info.from = kInfo[k].from;
        if (MBX_MsgAppend(user, "@", texts[k], info) != 0) return bad("cannot deliver into @ of " + user);
        ++tally.messages;
      }
    }
    // Work gets messages 100 to 104, so its subjects differ from the inbox's.
    return deliver_if_empty(user, "@.work", 100, 5, tally);
  }
  static constexpr std::string_view kTitles[] = {
      "Projects", "Clients", "Invoices", "Travel", "Family", "Newsletters",
      "Receipts", "Archive", "Team",     "Suppliers", "Conferences", "Hiring",
  };
  // Every tenth title in a legacy charset, as folders made by older clients.
  static constexpr ForeignSubject kForeignTitles[] = {
      {"\xe5\xb0\x88\xe6\xa1\x88", MLC_BIG5},               // projects
      {"\xe5\xae\xa2\xe6\x88\xb7", MLC_GB2312},             // clients
      {"\xe8\xab\x8b\xe6\xb1\x82\xe6\x9b\xb8", MLC_SHIFT_JIS},  // invoices
      {"R\xc3\xa9sum\xc3\xa9s", MLC_ISO_8859_1},
  };
  // Folder ids use three digits up to 999 folders and otherwise as many digits as the count. For
  // example, 1500 folders give "@.f0001" to "@.f1500". seed_published builds ids the same way.
  const int width = o.folders >= 1000 ? static_cast<int>(std::to_string(o.folders).size()) : 3;
  for (uint32_t k = 1; k <= o.folders; ++k) {
    char id[32];
    std::snprintf(id, sizeof id, "@.f%0*u", width, k);
    if (k % 10 == 0) {
      // For example, k=10 uses kForeignTitles[1] and k=40 uses kForeignTitles[0]. " k" is appended
      // before the title is converted to its charset.
      const ForeignSubject& t = kForeignTitles[(k / 10) % std::size(kForeignTitles)];
      if (ensure_folder(user, id, std::string(t.utf8) + " " + std::to_string(k), t.charset, tally) != 0)
        return -1;
    } else {
      // Other titles are kTitles[k%12] followed by the folder number.
      const std::string title = std::string(kTitles[k % std::size(kTitles)]) + " " + std::to_string(k);
      if (ensure_folder(user, id, title, MLC_UTF8, tally) != 0) return -1;
    }
    // A few messages each, spaced a day apart; a folder with mail is kept.
    if (folder_records(user, id) == 0 && grow_folder(user, id, k % 13, 86400, 0, tally) != 0) return -1;
  }
  // About a year of mail, the last few unread.
  const uint64_t spacing = o.messages > 0 ? std::max<uint64_t>(1, 365ULL * 86400 / o.messages) : 1;
  // With the default 100000 messages, spacing is 31536000/100000 = 315 seconds, and the newest 7
  // stay unread. --messages 0 writes nothing.
  return grow_folder(user, "@", o.messages, spacing, 7, tally);
}

// ---------------------------------------------------------------- published folders

// Publishes the demonstration's folders that the cache does not know yet
// (a folder the user took back keeps its record and stays as it is).
int seed_published(const Options& o, Tally& tally) {
  std::vector<std::string> wanted;
  if (!o.large) {
    wanted.emplace_back("@.work");
  } else {
    const int width = o.folders >= 1000 ? static_cast<int>(std::to_string(o.folders).size()) : 3;
    // Every 25th folder is published; the default 200 folders give eight ids, 25 to 200. Fewer
    // than 25 folders give none.
    for (uint32_t k = 25; k <= o.folders; k += 25) {
      char id[32];
      std::snprintf(id, sizeof id, "@.f%0*u", width, k);
      wanted.emplace_back(id);
    }
  }
  std::vector<MFP_CacheRecord> cache;
  (void)MFP_GetFolderCache(o.user, cache);  // none yet: every folder is new to it
  for (const auto& id : wanted) {
    const bool known = std::any_of(cache.begin(), cache.end(), [&](const MFP_CacheRecord& r) {
      // Cache records are compared with at most kMaxFolder characters of the id, so a longer id
      // matches a record of its shortened name.
      return r.folder() == std::string_view(id).substr(0, maildata::folderpub::kMaxFolder);
    });
    if (known) continue;
    // A failed publish ends the step; folders published before it stay published.
    if (const platform::Status st = maildata::folder_publish(o.user, id, true); !st.ok()) return bad(st.context());
    ++tally.published;
  }
  return 0;
}

// ---------------------------------------------------------------- storage

constexpr int64_t kDemoQuotaKb = 512000;         // 500 MiB
// 120 << 20 = 125829120 bytes.
constexpr int64_t kDemoDocuments = 120LL << 20;  // 120 MiB of documents

// Nothing from this step is counted in Tally.
int seed_storage(const Options& o, Tally&) {
  // The quota (512000 KB) is set only when get_quota reports 0. The document usage is written only
  // when DC_ReadUsed reports 0.
  if (get_quota(o.user) == 0 && platform::quota_set(o.user, kDemoQuotaKb) != 0)
    return bad("cannot set the quota of " + o.user);
  if (DC_ReadUsed(o.user) == 0) {
    if (const platform::Status st = DC_WriteUsed(o.user, kDemoDocuments); !st.ok()) return bad(st.context());
  }
  return 0;
}

// ---------------------------------------------------------------- sign-ins

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// A sign-in history, oldest first, into an empty sign-in log: the account's
// usual networks, and (the one the diagnosis points out) a network seen once.
int seed_signins(const Options& o, Tally& tally) {
  const std::string home = user_home(o.user);
  std::vector<platform::LoginRecord> existing;
  if (platform::login_record_read(home, existing) != 0) return bad("cannot read the sign-in log of " + o.user);
  // Any record with a nonzero type counts as an entry, so only a log whose records all have type 0
  // gets filled.
  if (std::any_of(existing.begin(), existing.end(), [](const platform::LoginRecord& r) { return r.type != 0; }))
    return 0;
  struct Entry {
    platform::LoginRecord record;
    bool failed = false;
  };
  std::vector<Entry> history;
  const auto now = static_cast<int32_t>(std::time(nullptr));
  // The record's time is now - ago. `failed` selects the record type and is also passed to
  // login_record_append.
  auto add = [&](int32_t ago, uint32_t first, bool failed, uint32_t second = 0) {
    Entry e;
    e.record.type = failed ? platform::kWebLoginFailed : platform::kWebLogin;
    e.record.time = now - ago;
    e.record.first = first;
    e.record.second = second;
    e.failed = failed;
    history.push_back(e);
  };
  const uint32_t rare = ip(203, 0, 113, 77);
  if (!o.large) {
    // Ten days from home and the office network of the same provider, a day
    // from abroad, and one mistyped password.
    for (int32_t day = 11; day >= 1; --day) {
      // Day 4 comes from the rare network, one hour earlier than the other days. The rest
      // alternate between two usual networks by the parity of the day. With the failed attempt two
      // hours ago, this makes 12 entries.
      if (day == 4) add(day * 86400 + 3600, rare, false);
      else add(day * 86400, ip(198, 51, 100 + static_cast<uint32_t>(day % 2), 20), false);
    }
    add(7200, ip(198, 51, 100, 20), true);
  } else {
    // A full log: a hundred sign-ins and a hundred failed attempts.
    for (int32_t i = 100; i >= 1; --i) {
      // i=37 and i=5 come from the rare network; the rest rotate over three networks by i%3. A
      // second address is set when i%10 is 0.
      const uint32_t first = i == 37 || i == 5 ? rare : ip(198, 51, 100 + static_cast<uint32_t>(i % 3), 20);
      add(i * 21600, first, false, i % 10 == 0 ? ip(10, 0, 0, static_cast<uint32_t>(i)) : 0);
      // Each sign-in is paired with a failed attempt 600 seconds further back; every fourth one
      // comes from another network. Together that is 200 entries.
      add(i * 21600 + 600, i % 4 == 0 ? ip(192, 0, 2, static_cast<uint32_t>(i)) : ip(198, 51, 100, 20), true);
    }
  }
  for (const auto& e : history) {
    // Entries are appended in vector order. A failure stops the loop, and entries already written
    // stay in the log.
    if (platform::login_record_append(home, e.record, e.failed) != 0)
      return bad("cannot write the sign-in log of " + o.user);
    ++tally.signins;
  }
  return 0;
}

// ---------------------------------------------------------------- portal

struct SeedPanel {
  std::string module;
  // "name=value" strings, copied by position into the panel's parameter slots.
  std::vector<std::string> params;
};

// True when the profile has a panel of that module whose first parameters
// are the ones this demonstration panel sets.
bool has_panel(const PortalProfile& profile, const SeedPanel& seed) {
  for (const auto& p : profile.panels) {
    // Panels with id 0 are ignored, and only panels of the same module can match.
    if (p.id == 0 || p.module.value_or("") != seed.module) continue;
    bool same = true;
    // Only as many parameters as the seed has are compared. A seed without parameters therefore
    // matches any panel of its module, so such panels are added once.
    for (size_t i = 0; i < seed.params.size() && same; ++i)
      same = p.params[i].value_or("") == seed.params[i];
    if (same) return true;
  }
  return false;
}

// The plain page gets the first feed; the large page gets all three.
constexpr std::string_view kFeeds[] = {
    "https://www.debian.org/News/news",
    "https://lwn.net/headlines/rss",
    "https://www.kernel.org/feeds/kdist.xml",
};

std::vector<SeedPanel> page_panels(const Options& o) {
  if (!o.large) {
    // Eleven panels in all, two of them message lists.
    return {
        {"MSG_LISTER", {"mbox=@", "num=8"}},
        {"RSS_LISTER", {"rss_link=" + std::string(kFeeds[0])}},
        {"MSG_LISTER", {"mbox=@.work", "num=5"}},
        {"VIRUS_STATISTIC", {}},
        {"FORWARD", {}},
        {"CALENDAR_TODAY", {"caltype=0", "recentday=7"}},
        {"CALENDAR_BOOKS", {"caltype=1", "recentday=7"}},
        {"CALENDAR_BOOKED", {"caltype=2", "recentday=7"}},
        {"ALL_MBOX_INFO", {}},
        {"CAPACITY", {}},
        {"USER_LOG", {}},
    };
  }
  // Every kind of panel the start page knows: the single ones once, the
  // message list and RSS panels several times. A kind that is not built yet
  // draws nothing and costs nothing.
  static constexpr std::string_view kSingles[] = {
      "VIRUS_STATISTIC", "USER_LOG", "ADB_STATISTIC", "ALL_MBOX_INFO", "ANNOUNCE_BOARD",
      "CAPACITY", "FORWARD", "CALENDAR_TODAY", "CALENDAR_BOOKS", "CALENDAR_BOOKED",
  };
  std::vector<SeedPanel> out;
  // The large page has four message lists, three RSS panels and ten single kinds, 17 in all. Of
  // the calendar panels, BOOKS gets caltype 1 and BOOKED caltype 2; the others get no parameters.
  out.push_back({"MSG_LISTER", {"mbox=@", "num=20"}});
  out.push_back({"MSG_LISTER", {"mbox=@", "num=6"}});
  out.push_back({"MSG_LISTER", {"mbox=@.f001", "num=10"}});
  out.push_back({"MSG_LISTER", {"mbox=@.sent"}});
  for (const auto feed : kFeeds) out.push_back({"RSS_LISTER", {"rss_link=" + std::string(feed)}});
  for (const auto name : kSingles) {
    // Each calendar panel shows what its title says.
    if (name == "CALENDAR_BOOKS") out.push_back({std::string(name), {"caltype=1", "recentday=7"}});
    else if (name == "CALENDAR_BOOKED") out.push_back({std::string(name), {"caltype=2", "recentday=7"}});
    else out.push_back({std::string(name), {}});
  }
  return out;
}

int seed_portal(const Options& o, Tally& tally) {
  const std::string path = portal::profile_path(o.user);
  // An empty path means the user id is invalid.
  if (path.empty()) return bad("invalid user: " + o.user);
  // This is tested before loading, because only a page whose profile file did not exist yet gets
  // the layout below.
  const bool fresh = ::access(path.c_str(), F_OK) != 0;
  PortalProfile profile;
  portal_profile_init(o.user, &profile);
  // The returned descriptor stays open until the end, where its lock is released and it is closed.
  const int fd = portal_profile_load(&profile, 1);
  if (fd < 0) return bad("cannot open " + path);
  if (fresh) {
    // A page of our own instead of the copied default.
    profile.panels.clear();
    PortalPanel layout;
    layout.module = "TwoColLayout";
    layout.order = "0";
    profile.panels.push_back(layout);
  }
  int order = 0;
  // New panels go after the highest order among panels with a nonzero id. For example, orders 0 to
  // 4 make the first new panel order 5.
  for (const auto& p : profile.panels)
    if (p.id != 0) order = std::max<int>(order, static_cast<int>(portal::panel_order(p)) + 1);
  int added = 0;
  for (const auto& seed : page_panels(o)) {
    if (has_panel(profile, seed)) continue;
    PortalPanel panel;
    panel.id = portal_new_panel_id(&profile);
    panel.module = seed.module;
    panel.order = std::to_string(order++);
    // Parameters beyond the panel's slots are dropped.
    for (size_t i = 0; i < seed.params.size() && i < panel.params.size(); ++i) panel.params[i] = seed.params[i];
    profile.panels.push_back(std::move(panel));
    ++added;
  }
  int rc = 0;
  // The profile is saved only when a panel was added or the page is new; otherwise the file is
  // left untouched.
  if ((added > 0 || fresh) && portal_profile_save(&profile, fd) != 0) rc = -1;
  // Release, close and free happen on both paths, before a save failure is reported.
  MFILE_Lock(fd, MFILE_LOCK_RELEASE);
  ::close(fd);
  portal_profile_free(&profile);
  if (rc != 0) return bad("cannot write " + path);
  // Panels are counted only after the save succeeded.
  tally.panels += added;
  return 0;
}

// ---------------------------------------------------------------- forwarding

// Filter rules that forward or redirect mail. The second names the user's
// own address beside another one; the forwarding panel leaves it out.
std::vector<std::string> filter_rules(const Options& o) {
  // The user's own address appears in the second rule and in the large shape for k%5 == 2.
  const std::string own = mail_address(o.user);
  std::vector<std::string> rules = {
      "Y+__2\tInvoices to accounting\t1\tN\t\tOSCinvoice\tXRaccounting@example.com",
      "Y+__2\tWeekend copies\t2\tYW6\t0\tOFCexample.org\tXSassistant@example.net, " + own,
  };
  if (!o.large) return rules;
  // Every shape the loader reads: both forms, rules on and off, windows,
  // several addresses, "^" inside a field, actions that forward nothing.
  for (int k = 1; k <= 10; ++k) {
    // k%5 chooses the shape: k=1 and 6 take case 1, 2 and 7 case 2, 3 and 8 case 3, 4 and 9 the
    // default, and 5 and 10 case 0. That gives two of each shape, ten rules in all.
    const std::string n = std::to_string(k);
    switch (k % 5) {
      case 0:
        rules.push_back("YSCRreport " + n + "\tarchive" + n + "@example.org\tOlder rule " + n + "\tYA0\t0\tYnotify" + n +
                        "@example.org");
        break;
      case 1:
        rules.push_back("N+__2\tPaused " + n + "\t" + n + "\tN\t\tOFCnews" + n + "\tXRlist" + n +
                        "@example.net,desk" + n + "@example.net");
        break;
      case 2:
        rules.push_back("Y+__2\tEvenings " + n + "\t" + n + "\tYW11800\t50800\tASCurgent\tXSoncall" + n +
                        "@example.com, " + own);
        break;
      case 3:
        rules.push_back("M+__2\tMark " + n + "\t" + n + "\tN\t\tOFCbilling\tXNmark" + n + "\tXSledger" + n +
                        "@example.com");
        break;
      default:
        rules.push_back("Y+__2\tNights " + n + "\t" + n + "\tYD2200\t0600\tOSCalert " + n + "\tXRnight" + n +
                        "@example.org^[alert \\^ " + n + "]");
        break;
    }
  }
  return rules;
}

int seed_forward(const Options& o, Tally& tally) {
  const std::string home = user_home(o.user);
  if (home.empty()) return bad("invalid user: " + o.user);
  std::string text;
  // The result of the read is not checked; whatever text it leaves is split into lines.
  MFILE_Read(home + std::string(forward::kFilterName), text, 1);
  std::vector<std::string_view> present;
  // The text is split on '\n'. Clamping to the size also takes a last line that has no line end.
  for (size_t at = 0; at < text.size();) {
    const size_t nl = std::min(text.find('\n', at), text.size());
    present.push_back(std::string_view(text).substr(at, nl - at));
    at = nl + 1;
  }
  for (const std::string& rule : filter_rules(o)) {
    // A rule counts as present only when a whole line matches it exactly; a line differing in any
    // character gets the rule appended again.
    if (std::find(present.begin(), present.end(), rule) != present.end()) continue;
    const platform::Status status = forward::append_filter_line(home, rule);
    if (!status.ok()) return bad(std::string(status.context()));
    ++tally.rules;
  }
  // The heavy account forwards in the evening and at night, keeping a copy;
  // a list the account has is kept as it is.
  if (o.large && forward::existing_list_path(home).empty()) {
    forward::ForwardForm form;
    form.use_forward = true;
    form.has_backup = true;
    // This window text is passed to save_list together with the three addresses and the user's own
    // address.
    form.window_line = "@T:D1800\t0800";
    const std::string addresses[] = {"boss@example.com", "backup@example.net", "phone@example.org"};
    if (forward::save_list(home, mail_address(o.user), form, addresses) != 0)
      return bad("cannot write the forward list of " + o.user);
  }
  return 0;
}

int seed_calendars(const Options& o, Tally& tally) {
  // seed_demo_calendar has already reported any failure; its kOk becomes 0 here. tally.events
  // grows by the events written.
  return seed_demo_calendar(o.user, mail_address(o.user), o.large, tally.events) == kOk ? 0 : -1;
}

// ---------------------------------------------------------------- steps

// What demo-seed fills, in this order. The data of further modules
// (calendars, address book, announcements) gets a step here as each module
// lands; a step adds only what is missing.
struct Step {
  std::string_view name;
  int (*run)(const Options&, Tally&);
};
// The steps run in this order. The first one to fail ends the run with kFailed, and data written
// by earlier steps stays.
constexpr Step kSteps[] = {
    {"mail", seed_mail},
    {"published folders", seed_published},
    {"storage", seed_storage},
    {"sign-ins", seed_signins},
    {"portal", seed_portal},
    {"calendar", seed_calendars},
    {"forward", seed_forward},
};

// At most nine digits, so the value fits in a long before it is compared with max. "0" is
// accepted.
bool parse_count(std::string_view text, uint32_t max, uint32_t& out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  const long v = MSTR_ToLong(text);
  if (v < 0 || static_cast<unsigned long>(v) > max) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int cmd_demo_seed(Args args) {
  if (wants_help(args)) return help(kHelp);
  static constexpr std::string_view kValues[] = {"--user", "--messages", "--folders"};
  static constexpr std::string_view kFlags[] = {"--large"};
  Parsed p;
  if (!parse(args, kValues, kFlags, p)) return kUsage;
  // USER may be given as a positional argument or with --user, but not both, and at most once.
  if (p.positional.size() > 1 || (p.positional.size() == 1 && p.option("--user"))) return usage(kHelp);
  Options o;
  o.large = p.flag("--large");
  const std::string_view name =
      p.positional.empty() ? p.option("--user").value_or("demo") : p.positional[0];
  // --messages and --folders are refused without --large before their values are checked.
  if ((p.option("--messages") || p.option("--folders")) && !o.large)
    return fail("--messages and --folders go with --large");
  if (auto m = p.option("--messages"); m && !parse_count(*m, 10000000, o.messages))
    return fail("--messages needs a number up to 10000000");
  if (auto f = p.option("--folders"); f && !parse_count(*f, 10000, o.folders))
    return fail("--folders needs a number up to 10000");
  // From here on, every step uses the normalized id.
  if (MUSER_IDNormalize(name, "", o.user) != 0) return fail("invalid user name: " + std::string(name));

  // A missing account is made by the user command's "add" without a password. If that fails, its
  // exit status is returned as it is.
  if (!user_exist(o.user)) {
    const std::string_view add[] = {"add", o.user};
    if (const int rc = cmd_user(add); rc != kOk) return rc;
  }
  Tally tally;
  for (const auto& step : kSteps)
    if (step.run(o, tally) != 0) return kFailed;
  // The inbox size is read after all steps have run; the other numbers are this run's additions.
  std::printf("user=%s\npanels_added=%d\nfolders_added=%d\nmessages_added=%ld\ninbox=%ld\n", o.user.c_str(),
              tally.panels, tally.folders, tally.messages, folder_records(o.user, "@"));
  std::printf("events_added=%ld\n", tally.events);
  std::printf("published_added=%d\nsignins_added=%d\n", tally.published, tally.signins);
  std::printf("filter_rules_added=%d\n", tally.rules);
  return kOk;
}

}  // namespace admin
