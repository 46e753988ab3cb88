/*
 * Serves the webmail pages that list a folder and show one message, along with the message's HTML
 * frame, its attachments and two changes to a message. mailview_main logs the user in and
 * dispatches on "cmd", "folder" when none. The read commands find the message through
 * find_message, which answers the browser itself when it fails, and pages are filled from OML
 * templates whose loops are fed by lambdas. Text from folders and messages passes through convert
 * into the user's charset. The "unread" and "trash" changes accept only a POST with a valid crumb
 * and answer with a redirect to the folder page carrying a note.
 */
#include "mailview/mailview.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <span>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "message/message.h"
#include "modules/render.h"
#include "platform/cgi.h"
#include "platform/charset.h"
#include "platform/config.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/log.h"
#include "platform/mail_text.h"
#include "platform/mbx.h"
#include "platform/oml.h"
#include "platform/output.h"
#include "platform/time_text.h"

namespace mailview {

namespace {

constexpr std::string_view kErrorLog = "/webmail/log/error.log";
constexpr size_t kIdBuffer = 64;
constexpr size_t kTitleBuffer = 256;
constexpr size_t kSubjectBuffer = 512;
// Inline images of an HTML message put into its frame as data: URLs, all
// together at most this many bytes (before base64).
constexpr size_t kInlineImageBytes = 4 * 1024 * 1024;

// Notes the folder page shows after a change ("note=").
enum Note : long { kNoteNone = 0, kNoteMoved = 1, kNoteUnread = 2, kNoteMoveFailed = 3, kNoteUnreadFailed = 4 };

// The user's charset preference as the charset value convert takes as its target.
int user_charset(const platform::Request& rq) { return MLC_CharsetWEncToValue(rq.preference().charset); }

// `text` (in charset `from`) in the user's charset; at most `limit` bytes
// when given, else as long as it needs. UTF-8 shown as UTF-8 is taken as it
// is when it is well-formed (a message body can be megabytes).
std::string convert(std::string_view text, int from, int to, size_t limit = 0) {
  // An empty text converts to an empty string without calling the converter.
  if (text.empty()) return {};
  // A target charset without a name counts as UTF-8 for the pass-through.
  const bool utf8_out = to == MLC_UTF8 || MLC_CharsetValueToName(to).empty();
  if (limit == 0 && from == MLC_UTF8 && utf8_out && platform::valid_utf8(text)) return std::string(text);
  // A character grows to at most four bytes (a replacement character is
  // three), in any charset of the table. The buffer is not cleared first.
  const size_t size = limit != 0 ? limit : text.size() * 4 + 4;
  const std::unique_ptr<char[]> buf(new char[size]);
  const int n = MLC_Text2UEnc(text, std::span<char>(buf.get(), size), from, to);
  // A zero or negative count from the converter gives an empty string.
  return std::string(buf.get(), n > 0 ? static_cast<size_t>(n) : 0);
}

// Below 1024 bytes the exact count; below a megabyte rounded up to whole KB (1025 bytes shows "2
// KB"); above, MB with one decimal (1572864 shows "1.5 MB").
std::string size_text(uint64_t bytes) {
  std::array<char, 32> out{};
  if (bytes < 1024) std::snprintf(out.data(), out.size(), "%llu B", static_cast<unsigned long long>(bytes));
  else if (bytes < 1024 * 1024) std::snprintf(out.data(), out.size(), "%llu KB", static_cast<unsigned long long>((bytes + 1023) / 1024));
  else std::snprintf(out.data(), out.size(), "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return out.data();
}

std::string zone_name(const platform::Request& rq) {
  // The user's own time zone wins; an empty one falls back to the site setting.
  return rq.preference().timezone.empty() ? rq.settings().timezone : rq.preference().timezone;
}

std::string date_text(std::time_t t, const platform::TimeZone& zone) {
  std::array<char, 64> buf{};
  return std::string(MTM_ToStr2(buf, "%Y-%m-%d %H:%M", t, &zone));
}

// The header of the two pages: the page's charset, and no framing by other
// sites (its buttons change mail).
void page_header() {
  platform::out_header("Content-Type: text/html; charset=" + std::string(platform::out_charset()) +
                       "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                       "Referrer-Policy: same-origin\r\nContent-Security-Policy: frame-ancestors 'self'\r\n"
                       "X-Frame-Options: SAMEORIGIN\r\n\r\n");
}

// A refusal: the HTTP status and one line of plain text.
int refuse(platform::Request& rq, std::string_view status, std::string_view line) {
  // Returns 0 so commands can return its result, and find_message uses it in comma expressions to
  // return false.
  platform::out_header("Status: " + std::string(status) +
                       "\r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-store\r\n"
                       "X-Content-Type-Options: nosniff\r\n\r\n");
  platform::out_write(line);
  platform::out_write("\n");
  platform::end_request(rq, 0);
  return 0;
}

// The folder named by "mbox" ("@" when none), when it is one of the user's.
bool folder_arg(const platform::Request& rq, std::string& folder) {
  const OptStr mbox = MCGI_VarStrGet(rq, "mbox", 0);
  // An empty "mbox" counts as absent and means "@"; folder_exists alone decides whether the name
  // is accepted.
  folder = (mbox && !mbox->empty()) ? std::string(*mbox) : std::string("@");
  return platform::folder_exists(rq.session().user_id, folder);
}

std::string folder_title(const platform::Request& rq, std::string_view folder, int to) {
  const FolderRecord r = folder_get(rq.session().user_id, folder);
  // The title is cut to kTitleBuffer bytes in the user's charset.
  return convert(r.title(), r.title_charset(), to, kTitleBuffer);
}

// Page 1 and no note leave their parameters out; the folder name is URL-encoded.
std::string folder_url(std::string_view folder, long page, long note) {
  std::string url = platform::conf_text("CGI_BASE") + "/mailview?cmd=folder&mbox=" + platform::url_encode(folder);
  if (page > 1) url += "&page=" + std::to_string(page);
  if (note != kNoteNone) url += "&note=" + std::to_string(note);
  return url;
}

// ---- one message

// A message of the user found by "mbox" and "id", with its file's content.
struct Found {
  std::string folder;
  std::string id;
  MBX_IdxEntry entry;
  std::string text;
};

// Finds and reads the message the request names; answers the browser and
// returns false when there is none to read.
bool find_message(platform::Request& rq, Found& out) {
  if (!folder_arg(rq, out.folder)) return refuse(rq, "404 Not Found", "Folder not found!"), false;
  const OptStr id = MCGI_VarStrGet(rq, "id", 0);
  MBX_MsgRef ref;
  // The id must parse as a message id before the folder is opened.
  if (!id || MBX_MsgIDParse(*id, 0, ref) != 0) return refuse(rq, "404 Not Found", "Message not found!"), false;
  out.id = std::string(*id);
  MBX_Handle h;
  const int opened = MBX_Open(h, rq.session().user_id, out.folder, MBX_READ);
  // Open results -3 and -4 count as a read failure (500); any other nonzero result, or an id
  // absent from the index, counts as not found (404).
  if (opened == -3 || opened == -4)
    return refuse(rq, "500 Internal Server Error", "This folder could not be read!"), false;
  if (opened != 0 || !platform::mbx_find(h, out.id, out.entry).ok())
    return refuse(rq, "404 Not Found", "Message not found!"), false;
  const std::string path = platform::mbx_message_path(h, out.entry);
  platform::UniqueFd fd;
  // An empty path, a failed open and a failed read all end in the same logged 500.
  if (path.empty() || !platform::open_file(path, O_RDONLY, fd).ok() || !platform::read_all(fd.get(), out.text)) {
    LOG_FileLine(kErrorLog, "mailview: cannot read %s", path.c_str());
    return refuse(rq, "500 Internal Server Error", "This message could not be read!"), false;
  }
  return true;
}

bool wants_images(const platform::Request& rq) {
  const OptStr v = MCGI_VarStrGet(rq, "images", 0);
  // Only the exact value "1" asks for remote images.
  return v && *v == "1";
}

bool inline_image_type(std::string_view type) {
  return type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/webp";
}

// ASCII-only case folding: 'A' to 'Z' gain 32 and all other bytes compare exactly, so "CID" equals
// "cid".
bool lower_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

}  // namespace

std::string inline_images(const std::string& html, const message::View& view, std::string_view text) {
  // The pictures that can be inlined, by content id; each is extracted and
  // encoded once however often the HTML names it, and every use counts
  // against the budget, so the frame's size stays bounded too.
  std::unordered_map<std::string_view, size_t> by_cid;
  for (size_t k = 0; k < view.attachments.size(); ++k) {
    const message::Attachment& a = view.attachments[k];
    // When two pictures share a content id, emplace keeps the first.
    if (!a.content_id.empty() && inline_image_type(a.content_type)) by_cid.emplace(a.content_id, k);
  }
  // Without any inlinable picture the HTML is returned unchanged.
  if (by_cid.empty()) return html;
  std::vector<std::optional<std::string>> encoded(view.attachments.size());
  std::string out;
  size_t done = 0;
  // The budget is counted in base64 characters: 4194304 raw bytes / 3 * 4 gives 5592404.
  size_t budget = kInlineImageBytes / 3 * 4;
  // Every colon is tested as the end of "cid:" in any case; the three letters before it must lie
  // after the last replaced reference.
  for (size_t at = 0; (at = html.find(':', at)) != std::string::npos; ++at) {
    if (at < done + 3 || !lower_equal(std::string_view(html).substr(at - 3, 3), "cid")) continue;
    size_t end = at + 1;
    while (end < html.size() && std::string_view("\"'> \t\r\n)").find(html[end]) == std::string_view::npos) ++end;
    const auto found = by_cid.find(std::string_view(html).substr(at + 1, end - at - 1));
    if (found == by_cid.end()) continue;
    const message::Attachment& a = view.attachments[found->second];
    std::optional<std::string>& data = encoded[found->second];
    // Extraction runs once per picture: a failure, or a declared size already over the remaining
    // budget, stores an empty string so the picture is not tried again.
    if (!data) {
      message::Attachment meta;
      std::string raw;
      data = (a.size <= budget && message::extract_attachment(text, a.index, meta, raw).ok()) ? platform::base64_encode(raw) : std::string();
    }
    // A picture too big for what remains keeps its cid: reference; later, smaller ones may still
    // fit.
    if (data->empty() || data->size() > budget) continue;
    budget -= data->size();
    // Copies the HTML since the last replacement up to just before "cid", then writes the data:
    // URL in place of "cid:<id>", so "cid:logo" with type image/png becomes
    // "data:image/png;base64,...".
    out.append(html, done, at - 3 - done);
    out += "data:";
    out += a.content_type;
    out += ";base64,";
    out += *data;
    done = end;
    at = end - 1;  // the search goes on after the reference replaced
  }
  // The HTML after the last replacement, or all of it when none was made.
  out.append(html, done);
  return out;
}

namespace {

// ---- commands

int folder_page(platform::Request& rq) {
  std::string folder;
  if (!folder_arg(rq, folder)) return refuse(rq, "404 Not Found", "Folder not found!");
  const int to = user_charset(rq);
  long page = MCGI_VarIntGet(rq, "page", nullptr);

  MBX_Handle h;
  const int opened = MBX_Open(h, rq.session().user_id, folder, MBX_READ);
  const long messages = opened == 0 ? static_cast<long>(h.messages) : 0;
  // pages is messages divided by kPageSize rounded up, at least 1, so an empty or unopened folder
  // still has one page.
  const long pages = std::max(1L, (messages + kPageSize - 1) / kPageSize);
  // A missing, zero, negative or too large page shows the first or last page.
  page = std::clamp(page, 1L, pages);
  std::vector<MBX_IdxEntry> list;
  int count = 0;
  // -3 and -4 from MBX_Open, or a failed index read, show the read-error block; other open
  // failures show an empty folder.
  bool unreadable = opened == -3 || opened == -4;
  if (opened == 0) {
    const long first = (page - 1) * kPageSize;
    // The index range is inclusive: kPageSize entries starting at the page's first message.
    unreadable = MBX_IdxListGet(h, first, first + kPageSize - 1, 1, list, count) != 0;
    MBX_Close(h);
  }
  const FolderRecord record = folder_get(rq.session().user_id, folder);
  int total = 0, unread = 0, fresh = 0, kb = 0;
  (void)count_mails2(rq.session().user_id, record, total, unread, fresh, kb, 0);

  // Every variable the template uses is declared with its default; the OML_IF values set below use
  // 1 where the condition holds and 2 where it does not.
  const OML_Decl kDecls[] = {
      {"$szFdrID", OML_STRING, ""},  {"$szFdrTitle", OML_STRING, ""}, {"$nPage", OML_INT, "1"},
      {"$nPages", OML_INT, "1"},     {"$nMessages", OML_INT, "0"},    {"$nUnread", OML_INT, "0"},
      {"$nPrev", OML_INT, "0"},      {"$nNext", OML_INT, "0"},        {"$lpMsg", OML_LOOP, ""},
      {"$szID", OML_STRING, ""},     {"$szFrom", OML_STRING, ""},     {"$szTitle", OML_STRING, ""},
      {"$szDate", OML_STRING, ""},   {"$szSize", OML_STRING, ""},     {"$ifUnread", OML_IF, "2"},
      {"$ifNoEntry", OML_IF, "2"},   {"$ifReadError", OML_IF, "2"},   {"$swNote", OML_SWITCH, "0"},
      {"$lpFolder", OML_LOOP, ""},   {"$ifSetFdr", OML_IF, "2"},
  };
  portal::use_display_charset(rq);
  OML_Handle handle;
  // When the template cannot be opened, nothing more is written here.
  if (!portal::open_template(rq, "mailview_folder.dat", 1, handle, kDecls)) return 0;
  page_header();
  OML_Template* t = handle.get();
  form_setdefault(rq, t);
  OML_StrSet(t, "$szFdrID", folder);
  OML_StrSet(t, "$szFdrTitle", convert(record.title(), record.title_charset(), to, kTitleBuffer));
  OML_IntSet(t, "$nPage", page);
  OML_IntSet(t, "$nPages", pages);
  OML_IntSet(t, "$nMessages", messages);
  OML_IntSet(t, "$nUnread", unread);
  OML_IntSet(t, "$nPrev", page > 1 ? page - 1 : 0);
  OML_IntSet(t, "$nNext", page < pages ? page + 1 : 0);
  OML_IntSet(t, "$ifNoEntry", count <= 0 ? 1 : 2);
  OML_IntSet(t, "$ifReadError", unreadable ? 1 : 2);
  const long note = MCGI_VarIntGet(rq, "note", nullptr);
  // Only the four known note values are passed on; anything else shows no note.
  OML_IntSet(t, "$swNote", note >= kNoteMoved && note <= kNoteUnreadFailed ? note : kNoteNone);

  // The zone is built once for all rows of the list.
  const platform::TimeZone zone(zone_name(rq));
  const OML_LoopFill fills[] = {
      {"$lpMsg",
       [&](OML_Template* x, OML_State& state) {
         std::array<char, kIdBuffer> id{};
         // Variable references are looked up once, before the rows, and reused for each message.
         OML_Var* const id_var = OML_VarRef(x, "$szID");
         OML_Var* const from_var = OML_VarRef(x, "$szFrom");
         OML_Var* const title_var = OML_VarRef(x, "$szTitle");
         OML_Var* const date_var = OML_VarRef(x, "$szDate");
         OML_Var* const size_var = OML_VarRef(x, "$szSize");
         OML_Var* const unread_var = OML_VarRef(x, "$ifUnread");
         for (const MBX_IdxEntry& e : list) {
           MBX_MsgIDGen(e, id);
           portal::set_var(id_var, id.data());
           portal::set_var(from_var, convert(e.from(), MLC_UTF8, to, kSubjectBuffer));
           std::string subject = convert(e.subject(), e.subject_charset(), to, kSubjectBuffer);
           // An empty subject shows the language's MSG_NOTITLE text.
           if (subject.empty()) {
             std::array<char, kSubjectBuffer> none{};
             subject.assign(none.data(), MSTR_Copy(none, lang_env(rq, "MSG_NOTITLE")));
           }
           // Vertical tab bytes in subjects become spaces.
           std::replace(subject.begin(), subject.end(), '\x0b', ' ');
           portal::set_var(title_var, subject);
           portal::set_var(date_var, date_text(static_cast<std::time_t>(e.arrival()), zone));
           portal::set_var(size_var, size_text(e.size()));
           portal::set_var(unread_var, (e.flags() & platform::mailfmt::kSeen) ? 2 : 1);
           OML_Execute(x, state);
         }
       }},
      {"$lpFolder",
       [&](OML_Template* x, OML_State& state) {
         std::array<char, kTitleBuffer> title{};
         OML_Var* const id_var = OML_VarRef(x, "$szID");
         OML_Var* const title_var = OML_VarRef(x, "$szTitle");
         OML_Var* const selected = OML_VarRef(x, "$ifSetFdr");
         for (const FolderRecord& f : platform::folder_list(rq.session().user_id)) {
           portal::set_var(id_var, f.id());
           // Each folder title is converted into a fixed kTitleBuffer array, the same limit
           // folder_title uses.
           const int n = MLC_Text2UEnc(f.title(), title, f.title_charset(), to);
           portal::set_var(title_var, std::string_view(title.data(), n > 0 ? static_cast<size_t>(n) : 0));
           // The folder being shown is the one marked selected.
           portal::set_var(selected, f.id() == folder ? 1 : 2);
           OML_Execute(x, state);
         }
       }},
  };
  (void)OML_Run(t, fills);  // a page that fails midway has written what it could
  OML_Close(handle);
  return 0;
}

int message_page(platform::Request& rq) {
  Found m;
  if (!find_message(rq, m)) return 0;
  bool seen_error = false;
  // Opened from another site's page (a link the browser says is
  // cross-site), the message is shown but stays as it was: a site that
  // guessed an id cannot mark the user's mail read.
  const bool cross_site = rq.env.fetch_site == "cross-site";
  // Only an unseen message is marked read; a failure is logged and reported through $ifSeenError
  // while the message is still shown.
  if (!(m.entry.flags() & platform::mailfmt::kSeen) && !cross_site) {
    if (const platform::Status st = platform::mbx_set_seen(rq.session().user_id, m.folder, m.id, true); !st.ok()) {
      LOG_FileLine(kErrorLog, "mailview: cannot mark a message read: %s", std::string(st.context()).c_str());
      seen_error = true;
    }
  }
  message::View view;
  // A message that cannot be parsed is shown with a notice instead of its content.
  if (!message::read_message(m.text, view).ok()) view.notices.push_back("This message is empty.");
  const int to = user_charset(rq);

  const OML_Decl kDecls[] = {
      {"$szFdrID", OML_STRING, ""},  {"$szFdrTitle", OML_STRING, ""}, {"$szID", OML_STRING, ""},
      {"$szFrom", OML_STRING, ""},   {"$szTo", OML_STRING, ""},       {"$szCc", OML_STRING, ""},
      {"$szTitle", OML_STRING, ""},  {"$szDate", OML_STRING, ""},     {"$szText", OML_STRING, ""},
      {"$ifHtml", OML_IF, "2"},      {"$ifImages", OML_IF, "2"},      {"$ifSeenError", OML_IF, "2"},
      {"$lpAttach", OML_LOOP, ""},   {"$nPart", OML_INT, "0"},        {"$szName", OML_STRING, ""},
      {"$szType", OML_STRING, ""},   {"$szSize", OML_STRING, ""},     {"$lpNotice", OML_LOOP, ""},
      {"$szNotice", OML_STRING, ""},
  };
  portal::use_display_charset(rq);
  OML_Handle handle;
  if (!portal::open_template(rq, "mailview.dat", 1, handle, kDecls)) return 0;
  page_header();
  OML_Template* t = handle.get();
  form_setdefault(rq, t);
  OML_StrSet(t, "$szFdrID", m.folder);
  OML_StrSet(t, "$szFdrTitle", folder_title(rq, m.folder, to));
  OML_StrSet(t, "$szID", m.id);
  OML_StrSet(t, "$szFrom", convert(view.from, MLC_UTF8, to));
  OML_StrSet(t, "$szTo", convert(view.to, MLC_UTF8, to));
  OML_StrSet(t, "$szCc", convert(view.cc, MLC_UTF8, to));
  std::string subject = convert(view.subject, MLC_UTF8, to);
  if (subject.empty()) {
    std::array<char, kSubjectBuffer> none{};
    subject.assign(none.data(), MSTR_Copy(none, lang_env(rq, "MSG_NOTITLE")));
  }
  OML_StrSet(t, "$szTitle", subject);
  const platform::TimeZone zone(zone_name(rq));
  // A date that parsed to a time is formatted in the user's zone; otherwise the header's own date
  // text is shown.
  OML_StrSet(t, "$szDate", view.date != 0 ? date_text(static_cast<std::time_t>(view.date), zone)
                                          : convert(view.date_text, MLC_UTF8, to));
  // The text is shown only when there is no HTML to show.
  if (view.html_body.empty()) OML_StrSet(t, "$szText", convert(view.text_body, MLC_UTF8, to));
  OML_IntSet(t, "$ifHtml", view.html_body.empty() ? 2 : 1);
  // The same "images" flag the frame reads, so the page can ask for the frame with or without
  // remote images.
  OML_IntSet(t, "$ifImages", wants_images(rq) ? 1 : 2);
  OML_IntSet(t, "$ifSeenError", seen_error ? 1 : 2);
  const OML_LoopFill fills[] = {
      {"$lpAttach",
       [&](OML_Template* x, OML_State& state) {
         for (const auto& a : view.attachments) {
           OML_IntSet(x, "$nPart", a.index);
           // File names pass through safe_file_name before they are converted for display.
           OML_StrSet(x, "$szName", convert(message::safe_file_name(a.file_name), MLC_UTF8, to));
           OML_StrSet(x, "$szType", a.content_type);
           OML_StrSet(x, "$szSize", size_text(a.size));
           OML_Execute(x, state);
         }
       }},
      {"$lpNotice",
       [&](OML_Template* x, OML_State& state) {
         for (const auto& n : view.notices) {
           OML_StrSet(x, "$szNotice", convert(n, MLC_UTF8, to));
           OML_Execute(x, state);
         }
       }},
  };
  (void)OML_Run(t, fills);
  OML_Close(handle);
  return 0;
}

// The message's HTML as a document of its own, for the page's sandboxed
// frame. Written as the browser gets it: no script runs (the frame has no
// allow-scripts and the policy allows none), no form is sent, nothing
// loads from outside unless the user asked for the images.
int html_frame(platform::Request& rq) {
  Found m;
  if (!find_message(rq, m)) return 0;
  message::View view;
  (void)message::read_message(m.text, view);  // an empty message has no HTML; the frame is empty
  const bool images = wants_images(rq);
  // The policy comes from frame_policy with the user's images choice; no-referrer keeps the page
  // address from pages opened through the mail's links.
  platform::out_header("Content-Type: text/html; charset=UTF-8\r\n"
                       "Content-Security-Policy: " + frame_policy(images) + "\r\n"
                       "X-Content-Type-Options: nosniff\r\n"
                       "Referrer-Policy: no-referrer\r\n"
                       "X-DNS-Prefetch-Control: off\r\n"
                       "Cache-Control: private, no-store\r\n\r\n");
  // Links open outside the frame, in a page of their own.
  platform::out_write("<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<base target=\"_blank\">\n");
  // Inline pictures become data: URLs, which the policy's img-src data: allows even when remote
  // images are off.
  platform::out_write(inline_images(view.html_body, view, m.text));
  return 0;
}

int attachment(platform::Request& rq) {
  Found m;
  if (!find_message(rq, m)) return 0;
  int status = 0;
  // A part that fails to parse, is negative, exceeds the int range or cannot be extracted is a
  // 404.
  const long part = MCGI_VarIntGet(rq, "part", &status);
  message::Attachment meta;
  std::string data;
  if (status != 0 || part < 0 || part > INT32_MAX ||
      !message::extract_attachment(m.text, static_cast<int>(part), meta, data).ok())
    return refuse(rq, "404 Not Found", "Attachment not found!");
  // The declared type goes out only when attachment_type knows it, else octet-stream; the sandbox
  // policy and nosniff apply to every part, and Content-Length is the size of the decoded data.
  platform::out_header("Content-Type: " + std::string(attachment_type(meta.content_type)) + "\r\n" +
                       "Content-Disposition: " + attachment_disposition(message::safe_file_name(meta.file_name)) +
                       "\r\nContent-Length: " + std::to_string(data.size()) +
                       "\r\nX-Content-Type-Options: nosniff\r\n"
                       "Content-Security-Policy: default-src 'none'; sandbox\r\n"
                       "Cache-Control: private, no-store\r\n\r\n");
  platform::out_write(data);
  return 0;
}

// "unread" and "trash": changes, so only a POST from our own pages with the
// session's crumb.
int change(platform::Request& rq, bool trash) {
  // A GET, a foreign origin or a wrong crumb is refused before any argument is read.
  if (rq.env.method != "POST" || platform::origin_is_foreign(rq) || MCGI_CrumbCheck(rq, 0) != 1)
    return refuse(rq, "403 Forbidden", "Forbidden!");
  std::string folder;
  if (!folder_arg(rq, folder)) return refuse(rq, "404 Not Found", "Folder not found!");
  const OptStr id = MCGI_VarStrGet(rq, "id", 0);
  MBX_MsgRef ref;
  if (!id || MBX_MsgIDParse(*id, 0, ref) != 0) return refuse(rq, "404 Not Found", "Message not found!");
  const platform::Status st = trash ? platform::mbx_move_to_trash(rq.session().user_id, folder, *id)
                                    : platform::mbx_set_seen(rq.session().user_id, folder, *id, false);
  // A message not in the folder is a 404; any other failure is logged and still redirects, with
  // the failure note.
  if (st.code() == platform::kMbxNoMessage) return refuse(rq, "404 Not Found", "Message not found!");
  long note = trash ? kNoteMoved : kNoteUnread;
  if (!st.ok()) {
    LOG_FileLine(kErrorLog, "mailview: %s failed: %s", trash ? "move to Trash" : "mark unread",
                 std::string(st.context()).c_str());
    note = trash ? kNoteMoveFailed : kNoteUnreadFailed;
  }
  // The 303 turns the POST into a GET of the folder page, on the page number sent with the form.
  platform::out_header("Status: 303 See Other\r\nLocation: " + folder_url(folder, MCGI_VarIntGet(rq, "page", nullptr), note) +
                       "\r\nCache-Control: no-store\r\n\r\n");
  return 0;
}

}  // namespace

// Only data: images load unless remote_images adds http and https. The sandbox allows popups so
// links opening a new page work, and those pages run outside the sandbox.
std::string frame_policy(bool remote_images) {
  return std::string("default-src 'none'; style-src 'unsafe-inline'; img-src data:") +
         (remote_images ? " https: http:" : "") +
         "; form-action 'none'; frame-ancestors 'self'; sandbox allow-popups allow-popups-to-escape-sandbox";
}

// Builds a quoted ASCII filename and a percent-encoded UTF-8 filename*: the plain one turns
// control bytes, bytes 0x7f and up, quote and backslash into '_', the encoded one escapes every
// byte outside letters, digits and the listed marks. "a b.pdf" gives filename="a b.pdf" and
// filename*=UTF-8''a%20b.pdf.
std::string attachment_disposition(std::string_view name) {
  std::string plain;
  std::string encoded;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    plain += (b >= 0x20 && b < 0x7f && c != '"' && c != '\\') ? c : '_';
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
        std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      std::array<char, 4> hex{};
      std::snprintf(hex.data(), hex.size(), "%%%02X", b);
      encoded += hex.data();
    }
  }
  // An empty name becomes "attachment" in both forms.
  if (plain.empty()) plain = "attachment";
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + (encoded.empty() ? plain : encoded);
}

std::string_view attachment_type(std::string_view declared) {
  static constexpr std::string_view kShown[] = {"image/png", "image/jpeg", "image/gif", "image/webp",
                                                "application/pdf"};
  // A case-insensitive match returns the list's lowercase spelling, so "IMAGE/PNG" goes out as
  // "image/png".
  for (const std::string_view t : kShown)
    if (lower_equal(declared, t)) return t;
  return "application/octet-stream";
}

int mailview_main(platform::Request& rq) {
  // "sleep=1" pauses through portal::debug_pause before the login check.
  if (MCGI_VarStrGet(rq, "sleep", 0) && MCGI_VarIntGet(rq, "sleep", nullptr) == 1) portal::debug_pause();
  // A failed login returns 0 with nothing written here.
  if (user_login(rq, 0) == 0) return 0;
  const OptStr cmd = MCGI_VarStrGet(rq, "cmd", 0);
  // A missing "cmd" shows the folder page.
  const std::string_view c = cmd ? *cmd : std::string_view("folder");
  int status = 0;
  if (c == "folder") status = folder_page(rq);
  else if (c == "read") status = message_page(rq);
  else if (c == "html") status = html_frame(rq);
  else if (c == "part") status = attachment(rq);
  else if (c == "unread") status = change(rq, false);
  else if (c == "trash") status = change(rq, true);
  else refuse(rq, "404 Not Found", "Command not found!");
  return platform::exit_status(rq, status);
}

}  // namespace mailview
