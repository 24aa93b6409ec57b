/*
 * Feeds parse_upgrade a table of statuses, headers and bodies and checks when an answer counts as
 * a demand to upgrade and which version and channel are read from it. Only status 426 counts, and
 * then only with an empty body or a JSON object whose code is exactly CLIENT_UPGRADE_REQUIRED. A
 * usable field in the body wins over its header, and a missing or blank one falls back to it.
 */
#include "net/client_contract.h"

#include <gtest/gtest.h>

namespace parlino::net::client_contract {
namespace {

TEST(ParseUpgrade, RecognisesUpgradeAnswers) {
  struct Case {
    std::string name;
    std::uint16_t status;
    // nullopt stands for a header the answer lacks, as opposed to one that is present but blank;
    // both end as an empty string in the result.
    std::optional<std::string_view> min_version_header, channel_header;
    std::string_view body;
    // nullopt means no upgrade demand at all, while a requirement of two empty strings still is
    // one.
    std::optional<UpgradeRequirement> expected;
  };
  // Blank means two things here. Spaces and a newline make a body empty, so the headers decide,
  // but a body of U+00A0 alone is content that fails to parse. Header values and body fields lose
  // Unicode white space too.
  const std::vector<Case> cases = {
      {"empty body uses headers", 426, " 0.3.0 ", std::nullopt, "", UpgradeRequirement{"0.3.0", ""}},
      {"blank body is empty", 426, "0.3.0", "mac", "   \n", UpgradeRequirement{"0.3.0", "mac"}},
      {"empty body without headers", 426, std::nullopt, std::nullopt, "", UpgradeRequirement{"", ""}},
      {"blank headers", 426, "  ", "\t", "", UpgradeRequirement{"", ""}},
      {"body wins field by field", 426, "0.1.30", "beta",
       R"({"code":"CLIENT_UPGRADE_REQUIRED","min_version":"0.2.0","channel":"mac"})", UpgradeRequirement{"0.2.0", "mac"}},
      {"body without fields uses headers", 426, "0.1.30", "beta", R"({"code":"CLIENT_UPGRADE_REQUIRED","extra":1})",
       UpgradeRequirement{"0.1.30", "beta"}},
      {"blank body field falls back", 426, "0.2.1", std::nullopt,
       R"({"code":"CLIENT_UPGRADE_REQUIRED","min_version":"  ","channel":" mac "})", UpgradeRequirement{"0.2.1", "mac"}},
      {"unicode white space trimmed", 426, std::nullopt, "\u00a0mac\u2003",
       "{\"code\":\"CLIENT_UPGRADE_REQUIRED\",\"min_version\":\"\u30000.4.0\\n\"}", UpgradeRequirement{"0.4.0", "mac"}},
      {"non-string field is absent", 426, std::nullopt, std::nullopt,
       R"({"code":"CLIENT_UPGRADE_REQUIRED","min_version":2})", UpgradeRequirement{"", ""}},
      {"other code", 426, "0.2.0", std::nullopt, R"({"code":"UPGRADE_REQUIRED"})", std::nullopt},
      {"code in lower case", 426, "0.2.0", std::nullopt, R"({"code":"client_upgrade_required"})", std::nullopt},
      {"code not a string", 426, "0.2.0", std::nullopt, R"({"code":426})", std::nullopt},
      {"no code", 426, "0.2.0", std::nullopt, R"({"min_version":"0.2.0"})", std::nullopt},
      {"plain text body", 426, "0.2.0", std::nullopt, "Upgrade Required", std::nullopt},
      {"array body", 426, "0.2.0", std::nullopt, R"(["CLIENT_UPGRADE_REQUIRED"])", std::nullopt},
      {"unicode-blank body is not empty", 426, "0.2.0", std::nullopt, "\u00a0", std::nullopt},
      {"bad request", 400, "0.2.0", std::nullopt, R"({"code":"CLIENT_UPGRADE_REQUIRED"})", std::nullopt},
      {"forbidden", 403, std::nullopt, std::nullopt, R"({"code":"CLIENT_UPGRADE_REQUIRED"})", std::nullopt},
      {"success with empty body", 200, "0.2.0", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the row in a failure; as the check is an EXPECT, later rows still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_upgrade(c.status, c.min_version_header, c.channel_header, c.body), c.expected);
  }
}

}  // namespace
}  // namespace parlino::net::client_contract
