/*
 * These tests pin how URLs are classified, how asset URLs map to paths and back, and how a page's
 * content security policy and content type are built. The functions under test are called directly
 * with literal strings, so no shell or window is needed.
 */
#include <gtest/gtest.h>

#include "shell/asset_protocol.h"

namespace parlino::shell {
namespace {

TEST(AssetProtocol, OnlyTheAssetOriginIsTheApplications) {
  struct Case {
    std::string_view url;
    // The two answers differ for the about: pages, which a window may show although they are not
    // the application's own.
    bool app, navigable;
  };
  // A URL counts as the application's only with the slash after the host: without it,
  // "localhost.evil" or "localhost@evil", where the host is really "evil", would match as a
  // prefix.
  const Case cases[] = {
      {"parlino-app://localhost/index.html", true, true},
      {"parlino-app://localhost/assets/a.js?x#y", true, true},
      {"parlino-app://localhost", false, false},
      {"parlino-app://localhost.evil/index.html", false, false},
      {"parlino-app://localhost@evil/index.html", false, false},
      {"parlino-app://other/index.html", false, false},
      {"https://localhost/index.html", false, false},
      {"data:text/html,<p>", false, false},
      {"about:blank", false, true},
      {"about:srcdoc", false, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_url(c.url), c.app) << c.url;
    EXPECT_EQ(navigation_allowed(c.url), c.navigable) << c.url;
  }
  EXPECT_EQ(asset_url("/index.html"), "parlino-app://localhost/index.html");
  EXPECT_EQ(asset_path("parlino-app://localhost/assets/a.js?x#y"), "/assets/a.js");
  EXPECT_EQ(asset_path("https://example.com/a.js"), "");
}

TEST(AssetProtocol, PagePolicyAddsHashesToScriptSources) {
  const assets::PolicyHash hashes[] = {{assets::PolicyHash::Kind::Script, "'sha256-a'"},
                                       {assets::PolicyHash::Kind::Style, "'sha256-s'"},
                                       {assets::PolicyHash::Kind::Script, "'sha256-b'"}};
  EXPECT_EQ(page_policy("default-src 'self'; script-src 'self'; img-src 'self'", hashes),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; img-src 'self'");
  // Without a script-src directive a new one is appended, and the style hash is left out here too.
  EXPECT_EQ(page_policy("default-src 'self'", hashes), "default-src 'self'; script-src 'sha256-a' 'sha256-b'");
  EXPECT_EQ(page_policy("script-src-elem 'self'", {}), "script-src-elem 'self'");
  EXPECT_EQ(content_type("/assets/x.woff2"), "font/woff2");
  EXPECT_EQ(content_type("/licenses/pdfjs/LICENSE"), "application/octet-stream");
}

}  // namespace
}  // namespace parlino::shell
