#include "cross_site_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::optional<std::string> kNone;

TEST(CrossSiteGuardTest, VerdictsForTheAdminPage) {
  WebOrigin own;
  ASSERT_TRUE(OwnWebOrigin("http", "127.0.0.1:8080", &own));
  const std::string page = "http://127.0.0.1:8080/admin/corkwarden.tvx?cmd=enum";
  struct Case {
    FetchContext request;
    const char* refusal;  // nullptr: allowed; else a piece of the reason
  } cases[] = {
      {{kNone, kNone, kNone}, nullptr},  // curl, scripts
      {{"same-origin", kNone, kNone}, nullptr},
      {{"none", kNone, kNone}, nullptr},
      {{" Same-Origin ", kNone, kNone}, nullptr},
      {{"cross-site", kNone, kNone}, "Sec-Fetch-Site is cross-site"},
      {{"same-site", kNone, kNone}, "Sec-Fetch-Site is same-site"},
      {{"", kNone, kNone}, "Sec-Fetch-Site is "},
      {{"sideways", kNone, kNone}, "Sec-Fetch-Site is sideways"},
      {{kNone, "http://127.0.0.1:8080", kNone}, nullptr},
      {{kNone, "HTTP://127.0.0.1:8080", kNone}, nullptr},
      {{kNone, "", kNone}, nullptr},
      {{kNone, "http://127.0.0.1:8081", kNone}, "Origin http://127.0.0.1:8081 is not"},
      {{kNone, "http://127.0.0.2:8080", kNone}, "Origin http://127.0.0.2:8080"},
      {{kNone, "https://127.0.0.1:8080", kNone}, "Origin https://127.0.0.1:8080"},
      {{kNone, "http://localhost:8080", kNone}, "Origin http://localhost:8080"},
      {{kNone, "null", kNone}, "Origin is null"},
      {{kNone, "garbage", kNone}, "Origin garbage"},
      {{kNone, kNone, page}, nullptr},
      {{kNone, kNone, "http://127.0.0.1:8080"}, nullptr},
      {{kNone, kNone, "http://evil.example/page.html"}, "Referer from http://evil.example:80"},
      {{kNone, kNone, "http://127.0.0.1:8080@evil.example/"}, "is no http(s) URL"},
      {{kNone, kNone, "about:blank"}, "is no http(s) URL"},
      {{kNone, kNone, "http://127.0.0.1:80/admin"}, "Referer from"},
      // Every header present must pass.
      {{"same-origin", "http://127.0.0.1:8080", page}, nullptr},
      {{"same-origin", "http://127.0.0.1:8080", "http://evil.example/"}, "Referer from"},
      {{"same-origin", "http://evil.example", page}, "Origin http://evil.example"},
      {{"cross-site", "http://127.0.0.1:8080", page}, "Sec-Fetch-Site is cross-site"},
      // Header text in the reason cannot break the log line.
      {{"x\r\ny", kNone, kNone}, "Sec-Fetch-Site is x\\x0D\\x0Ay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.request.sec_fetch_site.value_or("-") << " | "
                                    << c.request.origin.value_or("-") << " | "
                                    << c.request.referer.value_or("-"));
    CrossSiteVerdict verdict = CheckCrossSite(c.request, own, true);
    EXPECT_EQ(verdict.allowed, c.refusal == nullptr) << verdict.reason;
    if (c.refusal != nullptr) {
      EXPECT_NE(verdict.reason.find(c.refusal), std::string::npos) << verdict.reason;
    }
  }
}

TEST(CrossSiteGuardTest, PostsToThePlugins) {
  WebOrigin own, friendly;
  ASSERT_TRUE(OwnWebOrigin("http", "127.0.0.1:8080", &own));
  ASSERT_TRUE(ParseWebOrigin("https://friend.example", &friendly));
  const CrossSiteRule rule = PluginPostRule({friendly});
  struct Case {
    FetchContext request;
    const char* refusal;  // nullptr: allowed; else a piece of the reason
  } cases[] = {
      {{kNone, kNone, kNone}, nullptr},  // curl, scripts
      {{"same-origin", "http://127.0.0.1:8080", kNone}, nullptr},  // the board's own form
      {{kNone, "http://127.0.0.1:8080", kNone}, nullptr},  // a browser without Sec-Fetch-*
      {{"cross-site", "http://evil.example", kNone}, "Sec-Fetch-Site is cross-site"},
      {{"same-site", "http://sub.127.0.0.1:8080", kNone}, "Sec-Fetch-Site is same-site"},
      {{"cross-site", kNone, kNone}, "Sec-Fetch-Site is cross-site"},
      {{kNone, "http://evil.example", kNone}, "Origin http://evil.example is not"},
      {{kNone, "null", kNone}, "Origin is null"},
      {{"same-origin", "http://evil.example", kNone}, "Origin http://evil.example"},
      // The named site passes whatever Sec-Fetch-Site says; its scheme and
      // port must match too.
      {{"cross-site", "https://friend.example", kNone}, nullptr},
      {{kNone, "https://FRIEND.example:443", kNone}, nullptr},
      {{"cross-site", "http://friend.example", kNone}, "Sec-Fetch-Site is cross-site"},
      {{kNone, "https://friend.example:8443", kNone}, "Origin https://friend.example:8443"},
      // A post's Referer is not looked at: the browser may leave it out or
      // cut it to the origin under its Referrer-Policy.
      {{kNone, kNone, "http://evil.example/page.html"}, nullptr},
      {{"same-origin", "http://127.0.0.1:8080", "about:blank"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.request.sec_fetch_site.value_or("-") << " | "
                                    << c.request.origin.value_or("-") << " | "
                                    << c.request.referer.value_or("-"));
    CrossSiteVerdict verdict = CheckCrossSite(c.request, own, true, rule);
    EXPECT_EQ(verdict.allowed, c.refusal == nullptr) << verdict.reason;
    if (c.refusal != nullptr) {
      EXPECT_NE(verdict.reason.find(c.refusal), std::string::npos) << verdict.reason;
    }
  }
  // The guarded paths let no named site through.
  EXPECT_FALSE(CheckCrossSite({"cross-site", "https://friend.example", kNone}, own, true).allowed);
  EXPECT_FALSE(CheckCrossSite({kNone, kNone, "http://evil.example/"}, own, true).allowed);
}

TEST(CrossSiteGuardTest, OwnOriginFromSchemeAndHost) {
  struct Case {
    const char* scheme;
    const char* host;
    const char* origin;  // the Origin a browser sends for it; nullptr: no valid own origin
  } cases[] = {
      {"http", "127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https", "Example.COM", "https://example.com"},
      {"https", "example.com", "https://example.com:443"},
      {"http", "example.com:80", "http://example.com"},
      {"HTTPS", "example.com:8443", "https://example.com:8443"},
      {"http", "[::1]:8080", "http://[::1]:8080"},
      {"http", "[::1]", "http://[::1]"},
      {"http", "", nullptr},
      {"http", "example.com:", nullptr},
      {"http", "example.com:99999", nullptr},
      {"http", "user@example.com", nullptr},
      {"http", "[::1", nullptr},
      {"ftp", "example.com", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " " + c.host);
    WebOrigin own;
    bool valid = OwnWebOrigin(c.scheme, c.host, &own);
    EXPECT_EQ(valid, c.origin != nullptr);
    if (c.origin == nullptr) {
      // Without an own origin, any Origin is refused, no headers still pass.
      EXPECT_FALSE(CheckCrossSite({kNone, "http://example.com", kNone}, own, valid).allowed);
      EXPECT_TRUE(CheckCrossSite({kNone, kNone, kNone}, own, valid).allowed);
      continue;
    }
    EXPECT_TRUE(CheckCrossSite({kNone, c.origin, kNone}, own, valid).allowed) << own.ToString();
    EXPECT_TRUE(CheckCrossSite({kNone, kNone, std::string(c.origin) + "/x?y#z"}, own, valid).allowed);
  }
}

}  // namespace
