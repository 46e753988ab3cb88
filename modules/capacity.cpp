// Capacity panel: how the user's storage quota is used by documents and
// mail, as numbers, sizes and percentages, and a three-part bar (documents,
// mail, free space) with its end caps.
//
// The arithmetic is single precision throughout; the texts are "%5.2f".
#include "modules/capacity.h"

#include <cstdint>
#include <string>
#include <vector>

#include "modules/figures.h"
#include "modules/render.h"
#include "platform/oml.h"
#include "platform/quota.h"

namespace {

constexpr std::string_view kTemplate = "portal_capacity_xml.dat";

std::string fixed2(float v) { return portal::fixed_5_2(v); }

// What the panel shows, from the four figures: the quota's total and what
// is left of it (kilobytes), the documents (bytes) and the mail (kilobytes).
struct Usage {
  int64_t total = 0;
  int64_t left = 0;
  int64_t documents = 0;
  int64_t mail = 0;
};

// The quota's total and what is left (get_quota, quota_check), the mail
// (folders marked not to count left out) and the documents, read once: the
// document usage record that quota_check reads is the one DC_ReadUsed reads
// for a user, so its figure (-1 when unreadable) serves both.
Usage read_usage(const platform::Request& rq) {
  const platform::QuotaUsage q = platform::quota_usage(rq.session().user_id);
  Usage u;
  u.total = q.total_kb;
  u.left = q.left_kb;
  u.mail = q.mail_kb;
  u.documents = q.documents;
  return u;
}

// The four figures and the percentages (both variants).
void set_figures(OML_Template* h, const Usage& u) {
  OML_IntSet(h, "$QuotaTotal", static_cast<long>(u.total));
  OML_IntSet(h, "$QuotaLeft", static_cast<long>(u.left));
  OML_IntSet(h, "$DocFilesSize", static_cast<long>(u.documents));
  OML_IntSet(h, "$MailFilesSize", static_cast<long>(u.mail));
  if (u.total != 0) {
    const auto q = static_cast<float>(u.total);
    // In 64 bits: 100 times a quota of more than 21 GB does not fit 32.
    const int64_t used = 100 * (u.total - u.left) / u.total;
    OML_StrSet(h, "$QuotaPercent", fixed2(static_cast<float>(used)));
    OML_StrSet(h, "$DocPercent", fixed2(((static_cast<float>(u.documents) * 100.0f) / q) * 0.0009765625f));
    OML_StrSet(h, "$MailPercent", fixed2((static_cast<float>(u.mail) * 100.0f) / q));
    OML_StrSet(h, "$LeftPercent", fixed2((static_cast<float>(u.left) * 100.0f) / q));
  } else {
    OML_StrSet(h, "$QuotaPercent", u.left != 0 ? "100" : "0");
    OML_StrSet(h, "$DocPercent", u.documents != 0 ? "100" : "0");
    OML_StrSet(h, "$MailPercent", u.mail != 0 ? "100" : "0");
    OML_StrSet(h, "$LeftPercent", "0");
  }
}

// The bar: its three lengths in percent of the bar and its end caps.
struct Bar {
  float documents = 0;
  float mail = 0;
  float free = 0;
  bool documents_shown = false;  // the lengths before the overflow rule
  bool mail_shown = false;
  bool free_shown = false;
  int left_cap = 0;   // 2 documents, 1 mail, 0 free space
  int right_cap = 0;  // 0 free space, 1 mail, 2 documents
};

// A quota of 0 divides by 0 as IEEE says (infinity, or not a number for 0 /
// 0), and every comparison with not a number is false.
Bar bar_of(const Usage& u) {
  const auto q = static_cast<float>(u.total);
  Bar b;
  b.documents = ((static_cast<float>(u.documents) * 0.0009765625f) / q) * 100.0f;
  b.mail = (static_cast<float>(u.mail) / q) * 100.0f;
  b.free = (static_cast<float>(u.left) / q) * 100.0f;
  b.documents_shown = b.documents > 0;
  b.mail_shown = b.mail > 0;
  b.free_shown = b.free > 0;
  if (b.mail + b.documents > 100) {
    // The larger part keeps its length and the other takes what is left.
    if (b.mail > b.documents) b.documents = 100 - b.mail;
    else if (b.documents > b.mail) b.mail = 100 - b.documents;
    if (b.documents < 0) b.documents = 0;
    if (b.mail < 0) b.mail = 0;
    if (b.documents > 100) b.documents = 100;
    if (b.mail > 100) b.mail = 100;
    b.free = 0;
  }
  b.left_cap = b.documents > 0 ? 2 : (b.mail > 0 ? 1 : 0);
  b.right_cap = b.free > 0 ? 0 : (b.mail > 0 ? 1 : 2);
  return b;
}

// The panel is drawn from the files of quota_usage only, and kept
// (portal::draw_kept).
portal::KeptPanel kept_panel(std::string_view name, const platform::Request& rq) {
  return {std::string(name), kTemplate, platform::quota_usage_files(rq.session().user_id), {}};
}

}  // namespace

int capacity_render(platform::Request& rq, const PortalPanel* /*panel*/) {
  const OML_Decl kDecls[] = {
      {"$QuotaPercent", OML_STRING, ""},   {"$DocPercent", OML_STRING, ""},     {"$MailPercent", OML_STRING, ""},
      {"$LeftPercent", OML_STRING, ""},    {"$QuotaTotal", OML_INT, "0"},       {"$QuotaLeft", OML_INT, "0"},
      {"$DocFilesSize", OML_INT, "0"},     {"$MailFilesSize", OML_INT, "0"},    {"$fmsQuotaTotal", OML_STRING},
      {"$fmsQuotaLeft", OML_STRING},       {"$fmsDocFilesSize", OML_STRING},    {"$fmsMailFilesSize", OML_STRING},
      {"$swLeftCap", OML_SWITCH, "0"},     {"$swRightCap", OML_SWITCH, "0"},    {"$ifDC", OML_IF, "2"},
      {"$ifMail", OML_IF, "2"},            {"$ifLeft", OML_IF, "2"},            {"$LenDC", OML_STRING},
      {"$LenMail", OML_STRING},            {"$LenLeft", OML_STRING},
  };
  return portal::draw_kept(rq, kept_panel("capacity:panel", rq), [&](portal::KeptDraw&) {
    Usage u = read_usage(rq);
    return portal::render_fragment(rq, kTemplate, kDecls, [&](OML_Template* h) {
      set_figures(h, u);
      OML_StrSet(h, "$fmsQuotaTotal", fixed2(static_cast<float>(u.total) / 1000.0f));
      OML_StrSet(h, "$fmsQuotaLeft", fixed2(static_cast<float>(u.left) / 1000.0f));
      OML_StrSet(h, "$fmsDocFilesSize", fixed2(static_cast<float>(u.documents) / 1000000.0f));
      OML_StrSet(h, "$fmsMailFilesSize", fixed2(static_cast<float>(u.mail) / 1000.0f));
      const Bar b = bar_of(u);
      OML_IntSet(h, "$ifDC", b.documents_shown ? 1 : 2);
      OML_IntSet(h, "$ifMail", b.mail_shown ? 1 : 2);
      OML_IntSet(h, "$ifLeft", b.free_shown ? 1 : 2);
      OML_StrSet(h, "$LenDC", fixed2(b.documents));
      OML_StrSet(h, "$LenMail", fixed2(b.mail));
      OML_StrSet(h, "$LenLeft", fixed2(b.free));
      OML_IntSet(h, "$swLeftCap", b.left_cap);
      OML_IntSet(h, "$swRightCap", b.right_cap);
    });
  });
}

int capacity_feed_render(platform::Request& rq, const PortalPanel* /*panel*/) {
  const OML_Decl kDecls[] = {
      {"$QuotaPercent", OML_STRING, ""}, {"$DocPercent", OML_STRING, ""},  {"$MailPercent", OML_STRING, ""},
      {"$LeftPercent", OML_STRING, ""},  {"$QuotaTotal", OML_INT, "0"},    {"$QuotaLeft", OML_INT, "0"},
      {"$DocFilesSize", OML_INT, "0"},   {"$MailFilesSize", OML_INT, "0"},
  };
  return portal::draw_kept(rq, kept_panel("capacity:feed", rq), [&](portal::KeptDraw&) {
    Usage u = read_usage(rq);
    return portal::render_fragment(rq, kTemplate, kDecls, [&](OML_Template* h) { set_figures(h, u); });
  });
}
