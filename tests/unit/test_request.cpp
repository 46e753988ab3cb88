// Who the client is and how it connected: trusted proxies (TRUSTED_PROXIES),
// X-Forwarded-For / X-Forwarded-Proto, and the Origin comparison.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/request.h"
#include "scoped_root.h"

namespace {

// Builds a request from a peer address and the two forwarding header values only; every other env
// field keeps its default, so the https flag, Host and Origin stay empty unless a test sets them.
platform::Request request(std::string remote, std::string forwarded_for = {},
                          std::string forwarded_proto = {}) {
  platform::Request rq;
  rq.env.remote_addr = std::move(remote);
  rq.env.forwarded_for = std::move(forwarded_for);
  rq.env.forwarded_proto = std::move(forwarded_proto);
  return rq;
}

// Each test gets its own ScopedRoot; trust() writes a configuration holding nothing but the
// TRUSTED_PROXIES line, so a test that never calls it runs with no proxy listed.
class TrustedProxies : public ::testing::Test {
 protected:
  void trust(const std::string& list) { root_.write("etc/qmxapp.conf", "TRUSTED_PROXIES=" + list + "\n"); }
  ScopedRoot root_;
};

// With nothing listed, both forwarding headers are ignored: the client is the peer, and a
// forwarded proto of https does not make the request https.
TEST_F(TrustedProxies, NoneByDefault) {
  const platform::Request rq = request("192.0.2.1", "203.0.113.9", "https");
  EXPECT_FALSE(platform::from_trusted_proxy(rq));
  EXPECT_EQ(platform::forwarded_address(rq), "");
  EXPECT_EQ(platform::client_address(rq), "192.0.2.1");
  EXPECT_FALSE(platform::request_is_https(rq));
}

TEST_F(TrustedProxies, ForwardedAddressOnlyFromAListedProxy) {
  trust("10.0.0.1, 10.0.0.2 ::1\t");
  struct Case {
    std::string remote;
    std::string xff;
    std::string want;  // forwarded_address
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", "203.0.113.9", "203.0.113.9"},
      {"::ffff:10.0.0.2", "203.0.113.9", "203.0.113.9"},        // mapped form of a listed address
      {"::1", " 2001:db8::5 ", "2001:db8::5"},
      {"10.0.0.3", "203.0.113.9", ""},                          // not listed
      {"10.0.0.1", "", ""},
      // The client may put anything first: the entry the proxy added counts.
      {"10.0.0.1", "1.1.1.1, 203.0.113.9", "203.0.113.9"},
      // Listed proxies in the chain are skipped.
      {"10.0.0.1", "1.1.1.1, 203.0.113.9, 10.0.0.2", "203.0.113.9"},
      {"10.0.0.1", "10.0.0.2", "10.0.0.2"},                     // only proxies: the farthest
      {"10.0.0.1", "::ffff:198.51.100.4", "198.51.100.4"},
      {"10.0.0.1", "[2001:db8::7]", "2001:db8::7"},
      // Not an address where the client's should be: none.
      {"10.0.0.1", "unknown", ""},
      {"10.0.0.1", "203.0.113.9\r\nforged", ""},
      {"10.0.0.1", "203.0.113.9, evil\"", ""},
      {"10.0.0.1", "203.0.113.9,", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " / " + c.xff);
    const platform::Request rq = request(c.remote, c.xff);
    EXPECT_EQ(platform::forwarded_address(rq), c.want);
    // client_address falls back to the peer address whenever no forwarded address is accepted.
    EXPECT_EQ(platform::client_address(rq), c.want.empty() ? c.remote : c.want);
  }
}

TEST_F(TrustedProxies, EntriesThatAreNoAddressesAreIgnored) {
  trust("proxy.example, 10.0.0.0/8, 10.0.0.1");
  EXPECT_TRUE(platform::from_trusted_proxy(request("10.0.0.1")));
  EXPECT_FALSE(platform::from_trusted_proxy(request("10.0.0.2")));
  EXPECT_FALSE(platform::from_trusted_proxy(request("")));
  EXPECT_FALSE(platform::from_trusted_proxy(request("proxy.example")));
}

TEST_F(TrustedProxies, HttpsDirectlyOrFromATrustedProxy) {
  trust("10.0.0.1");
  platform::Request direct = request("192.0.2.1");
  direct.env.https = "on";
  EXPECT_TRUE(platform::request_is_https(direct));
  direct.env.https = "ON";
  EXPECT_TRUE(platform::request_is_https(direct));
  direct.env.https = "off";
  EXPECT_FALSE(platform::request_is_https(direct));

  EXPECT_TRUE(platform::request_is_https(request("10.0.0.1", {}, "https")));
  // Only the first comma-separated value counts; " HTTPS " matches after trimming and regardless
  // of case, and the later "http" is not looked at.
  EXPECT_TRUE(platform::request_is_https(request("10.0.0.1", {}, " HTTPS , http")));
  EXPECT_FALSE(platform::request_is_https(request("10.0.0.1", {}, "http")));
  EXPECT_FALSE(platform::request_is_https(request("10.0.0.1", {}, "")));
  EXPECT_FALSE(platform::request_is_https(request("192.0.2.1", {}, "https")));  // not a listed proxy
}

TEST_F(TrustedProxies, OriginIsComparedWithSchemeHostAndPort) {
  trust("10.0.0.1");
  struct Case {
    std::string origin;
    std::string host;
    bool https;
    bool foreign;
  };
  // An Origin is foreign unless scheme, host and port all equal the request's own. The scheme
  // comes from request_is_https, the default ports 80 and 443 are assumed on either side, and the
  // host is compared regardless of case. Anything that is not a well-formed http or https origin
  // is foreign, as is any Origin when Host is empty.
  const std::vector<Case> cases = {
      {"", "mail.example", false, false},  // no Origin: not foreign
      {"http://mail.example", "mail.example", false, false},
      {"HTTP://Mail.Example", "mail.example", false, false},
      {"http://mail.example:80", "mail.example", false, false},
      {"http://mail.example", "mail.example:80", false, false},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", false, false},
      {"https://mail.example", "mail.example", true, false},
      {"https://mail.example:443", "mail.example", true, false},
      {"http://[::1]:8080", "[::1]:8080", false, false},
      {"http://mail.example", "mail.example", true, true},    // scheme differs
      {"https://mail.example", "mail.example", false, true},
      {"http://mail.example:8080", "mail.example", false, true},  // port differs
      {"http://127.0.0.1:8081", "127.0.0.1:8080", false, true},
      {"http://evil.example", "mail.example", false, true},
      {"http://mail.example.evil.example", "mail.example", false, true},
      {"http://evil.example@mail.example", "mail.example", false, true},
      {"null", "mail.example", false, true},
      {"mail.example", "mail.example", false, true},
      {"ftp://mail.example", "mail.example", false, true},
      {"http://mail.example:99999", "mail.example:99999", false, true},
      {"http://mail.example", "", false, true},  // no Host to compare with
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " / " + c.host + (c.https ? " https" : " http"));
    // The peer is not a listed proxy, so only env.https decides the request's scheme.
    platform::Request rq = request("192.0.2.1");
    rq.env.origin = c.origin;
    rq.env.host = c.host;
    rq.env.https = c.https ? "on" : "";
    EXPECT_EQ(platform::origin_is_foreign(rq), c.foreign);
  }
  // Behind a trusted TLS proxy the request's own scheme is https.
  platform::Request proxied = request("10.0.0.1", {}, "https");
  // The peer is listed and forwards https, so the expected scheme becomes https and an http Origin
  // for the same host turns foreign.
  proxied.env.host = "mail.example";
  proxied.env.origin = "https://mail.example";
  EXPECT_FALSE(platform::origin_is_foreign(proxied));
  proxied.env.origin = "http://mail.example";
  EXPECT_TRUE(platform::origin_is_foreign(proxied));
}

}  // namespace
