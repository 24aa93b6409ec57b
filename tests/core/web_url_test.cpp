/*
 * Checks that URLs are taken apart as browsers do it, and that form data is decoded and encoded.
 * For web schemes the parser normalizes the host, the port and the path; for other schemes it asks
 * for an authority and leaves the host's case alone. Optional fields keep an absent part distinct
 * from an empty one. Serialized results show that the parsed fields carry the whole address.
 */
#include <gtest/gtest.h>

#include "core/web_url.h"

namespace parlino {
namespace {

TEST(WebUrlTest, ParsesAsBrowsersDo) {
  struct Case {
    std::string input;
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
  };
  // A port equal to the scheme's default is dropped, so 443 on wss gives none while 8443 stays.
  // Encoded dots count as dots: in /a/./b/../c/%2e%2E/d both b and c are removed, which leaves
  // /a/d. In 0x7f.1 the last number fills the three remaining bytes, giving 127.0.0.1. The literal
  // with \xBC is split because the c after it is a hex digit and would join the escape.
  const Case cases[] = {
      {"HTTPS://Voice.Example.COM/api", "https", "voice.example.com", std::nullopt, "/api"},
      {"  \t wss://h.example:443/a\n/b \x01", "wss", "h.example", std::nullopt, "/a/b"},
      {"ws://h.example:80", "ws", "h.example", std::nullopt, "/"},
      {"wss://h.example:8443/", "wss", "h.example", 8443, "/"},
      {"https:\\\\h.example\\a\\b", "https", "h.example", std::nullopt, "/a/b"},
      {"https:h.example/x", "https", "h.example", std::nullopt, "/x"},
      {"https://h.example/a/./b/../c/%2e%2E/d", "https", "h.example", std::nullopt, "/a/d"},
      {"https://h.example/a/..", "https", "h.example", std::nullopt, "/"},
      {"https://h.example/a b<{}>\xC3\xA9", "https", "h.example", std::nullopt, "/a%20b%3C%7B%7D%3E%C3%A9"},
      {"https://h.example/a^b|c", "https", "h.example", std::nullopt, "/a^b|c"},
      {"https://h.example/%41%zz", "https", "h.example", std::nullopt, "/%41%zz"},
      {"https://B\xC3\xBC" "cher.example/", "https", "xn--bcher-kva.example", std::nullopt, "/"},
      {"http://127.0.0.1:8080/x", "http", "127.0.0.1", 8080, "/x"},
      {"http://0x7f.1/", "http", "127.0.0.1", std::nullopt, "/"},
      {"http://[0:0:0:0:0:0:0:1]:80/", "http", "[::1]", std::nullopt, "/"},
      {"http://[2001:DB8::0:1]/", "http", "[2001:db8::1]", std::nullopt, "/"},
  };
  for (const Case& c : cases) {
    auto url = parse_web_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error().report();
    EXPECT_EQ(url->scheme, c.scheme) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
    EXPECT_EQ(url->path, c.path) << c.input;
  }
}

TEST(WebUrlTest, PresenceOfUserPasswordQueryAndFragment) {
  auto plain = parse_web_url("wss://h.example/x").value();
  EXPECT_TRUE(plain.username.empty() && plain.password.empty());
  EXPECT_FALSE(plain.query || plain.fragment);

  // A bare ? or # gives an empty value, not an absent one. An empty user part before the @ cannot
  // be told from none.
  auto empties = parse_web_url("wss://@h.example/x?#").value();
  EXPECT_TRUE(empties.username.empty() && empties.password.empty());
  EXPECT_EQ(empties.query, "");
  EXPECT_EQ(empties.fragment, "");

  // The last @ ends the user part, so the earlier one belongs to the password and comes back as
  // %40.
  auto both = parse_web_url("wss://user:pa@ss@h.example/x").value();
  EXPECT_EQ(both.username, "user");
  EXPECT_EQ(both.password, "pa%40ss");
  EXPECT_EQ(both.host, "h.example");
  EXPECT_EQ(both.effective_port(), 443);
  EXPECT_EQ(parse_web_url("ws://h.example").value().effective_port(), 80);
}

TEST(WebUrlTest, RefusesWhatBrowsersRefuse) {
  for (std::string_view bad : {"", "h.example/path", "ftp://h.example/", "https://", "https:///", "https://h.example:65536/",
                               "https://exa mple.com/", "https://a<b.com/", "http://1.2.3.256/", "http://[::1/",
                               "https://h.example:12ab/"})
    EXPECT_FALSE(parse_web_url(bad).has_value()) << bad;
}

TEST(WebUrlTest, OtherSchemesNeedAnAuthorityAndKeepTheirHost) {
  auto link = parse_web_url("Parlino://Auth/callback?a=1#f").value();
  EXPECT_EQ(link.scheme, "parlino");
  EXPECT_EQ(link.host, "Auth");
  EXPECT_EQ(link.path, "/callback");
  EXPECT_EQ(link.query, "a=1");
  EXPECT_EQ(link.fragment, "f");
  EXPECT_EQ(serialize(link), "parlino://Auth/callback?a=1#f");
  // Without a path, other schemes keep it empty, where a web scheme would get a slash.
  auto bare = parse_web_url("parlino://auth").value();
  EXPECT_EQ(bare.path, "");
  EXPECT_FALSE(bare.query);
  // Port 443 stays because this scheme has no default port to drop it against.
  auto ported = parse_web_url("parlino://u:p@auth:443/callback/").value();
  EXPECT_EQ(ported.port, 443);
  EXPECT_EQ(ported.username, "u");
  EXPECT_EQ(ported.path, "/callback/");
  auto literal = parse_web_url("x://[0:0::1]:8/p").value();
  EXPECT_EQ(literal.host, "[::1]");
  EXPECT_EQ(literal.port, 8);
  EXPECT_EQ(serialize(literal), "x://[::1]:8/p");
  // A host that would read back otherwise: "a:b" as host "a" and port "b".
  for (std::string_view bad : {"parlino:auth/callback", "parlino://a b/", "parlino://auth:x/", "parlino://:1/", "x://a:b:/",
                               "x://a:b:1/", "x://a[b]/", "x://a]/", "x://[::1/", "x://[::1]x/", "x://[zz]/"})
    EXPECT_FALSE(parse_web_url(bad).has_value()) << bad;
  EXPECT_EQ(serialize(parse_web_url("HTTPS://Example.COM:443/a/../b?q").value()), "https://example.com/b?q");
}

TEST(WebUrlTest, FormPairsDecodeAndEncode) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Empty pieces between ampersands are skipped, a name without = gets an empty value, and
  // repeated names stay in order. The plus turns into a space before %2B is decoded, so an encoded
  // plus survives; the malformed %zz is kept as written.
  EXPECT_EQ(parse_form("a=1&&b=x+y%2B%zz&c&=v&a=2"),
            (Pairs{{"a", "1"}, {"b", "x y+%zz"}, {"c", ""}, {"", "v"}, {"a", "2"}}));
  EXPECT_EQ(parse_form(""), Pairs{});
  // The é is encoded byte by byte from its UTF-8 form, and ~ is encoded although *, -, . and _ are
  // not.
  EXPECT_EQ(form_encode("a b+c/é*-._~"), "a+b%2Bc%2F%C3%A9*-._%7E");
}

}  // namespace
}  // namespace parlino
