// Login log panel: the user's latest sign-ins (the newest two web sign-ins
// and the newest two failed ones), and, when the host switches the
// diagnosis on, the latest sign-ins from networks the user rarely signs in
// from.
#include "modules/user_log.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "maildata/login_stat.h"
#include "modules/render.h"
#include "platform/config.h"
#include "platform/login_record.h"
#include "platform/oml.h"
#include "platform/root.h"
#include "platform/time_text.h"

namespace {

constexpr std::string_view kTemplate = "portal_userlog_xml.dat";
constexpr std::string_view kStatisticConf = "/webmail/etc/login_statistic.conf";
constexpr long kDefaultSuspicious = 3;
// The newest two of each half of userlogin.log: web sign-ins, then failed ones.
constexpr size_t kLatest[] = {99, 98, 199, 198};

std::string dotted(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return buf;
}

// How many suspicious sign-ins to list: MAX_NUM_SHOW_HEAVY_SUSPICION, 3 when
// it is absent, empty or negative.
long suspicious_limit() {
  const OptStr v = file_env(kStatisticConf, "MAX_NUM_SHOW_HEAVY_SUSPICION");
  if (!v || v->empty()) return kDefaultSuspicious;
  const long n = MSTR_ToLong(v);
  return n < 0 ? kDefaultSuspicious : n;
}

class LoginRows {
 public:
  LoginRows(const platform::Request& rq, bool with_switch)
      : zone_(rq.preference().timezone), with_switch_(with_switch) {
    // No file yet, or one that cannot be read: no rows.
    if (platform::login_record_read(rq.home(), records_) != 0) records_.clear();
  }

  void latest(OML_Template* h, OML_State& state) const {
    for (const size_t p : kLatest) {
      if (p < records_.size() && records_[p] != platform::LoginRecord{}) row(h, state, records_[p], false);
    }
  }

  void suspicious(OML_Template* h, OML_State& state) const {
    const long limit = suspicious_limit();
    LoginStatistic statistic;
    LSTAT_Build(&statistic, records_);
    long shown = 0;
    for (size_t p = records_.size(); p-- > 0 && shown < limit;) {
      const platform::LoginRecord& r = records_[p];
      if (r.type < LSTAT_WEB_TYPE) continue;
      if (LSTAT_Diagnose(&statistic, r.first, r.type) != LSTAT_HEAVY_SUSPICION) continue;
      OML_IntSet(h, "$ifFirstSuspiciousLog", shown == 0 ? 1 : 2);
      row(h, state, r, true);
      ++shown;
    }
    LSTAT_Free(&statistic);
  }

 private:
  void row(OML_Template* h, OML_State& state, const platform::LoginRecord& r, bool suspicious) const {
    OML_IntSet(h, "$type", r.type);
    if (with_switch_) OML_IntSet(h, "$swtype", r.type);
    std::array<char, 256> when{};
    OML_StrSet(h, "$time", MTM_ToStr2(when, "%Y/%m/%d %H:%M:%S", r.time, &zone_));
    OML_StrSet(h, "$addr1", dotted(r.first));
    OML_StrSet(h, "$addr2", r.second == 0 ? std::string() : dotted(r.second));
    OML_IntSet(h, "$ifHeavySuspicion", suspicious ? 1 : 2);
    OML_Execute(h, state);
  }

  platform::TimeZone zone_;  // the user's, for the span of the render
  bool with_switch_;
  std::vector<platform::LoginRecord> records_;
};

int render(platform::Request& rq, bool panel) {
  const OML_Decl kPanelDecls[] = {
      {"$type", OML_INT, "0"},           {"$swtype", OML_SWITCH, "0"},      {"$time", OML_STRING, ""},
      {"$addr1", OML_STRING, ""},        {"$addr2", OML_STRING, ""},        {"$ifHeavySuspicion", OML_IF, "2"},
      {"$lpSuspicion", OML_LOOP, ""},    {"$lpInfo", OML_LOOP, ""},         {"$ifShowDiagnosis", OML_IF, "2"},
      {"$ifFirstSuspiciousLog", OML_IF, "2"},
  };
  const OML_Decl kFeedDecls[] = {
      {"$type", OML_INT, "0"},        {"$time", OML_STRING, ""},         {"$addr1", OML_STRING, ""},
      {"$addr2", OML_STRING, ""},     {"$ifHeavySuspicion", OML_IF, "2"}, {"$lpSuspicion", OML_LOOP, ""},
      {"$lpInfo", OML_LOOP, ""},      {"$ifShowDiagnosis", OML_IF, "2"}, {"$ifFirstSuspiciousLog", OML_IF, "2"},
  };
  const std::span<const OML_Decl> decls = panel ? std::span<const OML_Decl>(kPanelDecls) : kFeedDecls;
  const bool diagnosis = platform::conf_switch("SPS_LOGIN_LOG_DIAGNOSIS_UI") == 1;
  // Drawn from the sign-in log, the statistic's settings and the user's
  // zone file, and kept (portal::draw_kept).
  const std::string& zone = rq.preference().timezone;
  std::vector<std::string> inputs = {rq.home() + "/" + std::string(platform::loginlog::kFileName),
                                     platform::resolve_path(kStatisticConf)};
  if (std::string file = platform::TimeZone::file_of(zone); !file.empty()) inputs.push_back(std::move(file));
  portal::KeptPanel kept{panel ? "alllogininfo:panel" : "alllogininfo:feed", kTemplate, std::move(inputs),
                         {std::to_string(diagnosis), zone}};
  return portal::draw_kept(rq, std::move(kept), [&](portal::KeptDraw&) {
    const LoginRows rows(rq, panel);
    const OML_LoopFill fills[] = {
        {"$lpSuspicion", [&rows](OML_Template* h, OML_State& st) { rows.suspicious(h, st); }},
        {"$lpInfo", [&rows](OML_Template* h, OML_State& st) { rows.latest(h, st); }},
    };
    return portal::render_fragment(
        rq, kTemplate, decls, [diagnosis](OML_Template* h) { OML_IntSet(h, "$ifShowDiagnosis", diagnosis ? 1 : 2); },
        fills);
  });
}

}  // namespace

int user_log_render(platform::Request& rq, const PortalPanel* /*panel*/) { return render(rq, true); }

int user_log_feed_render(platform::Request& rq, const PortalPanel* /*panel*/) { return render(rq, false); }
