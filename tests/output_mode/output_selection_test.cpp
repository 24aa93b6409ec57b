#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "locale/message.h"
#include "output_mode/output_selection.h"

namespace parlino::output_mode {
namespace {

using productivity::CleanupMode;
using productivity::MessageStyle;

CleanupProfile profile(MessageStyle style, CleanupMode mode, std::string prompt = "") {
  return CleanupProfile{style, mode, std::move(prompt)};
}

OutputSelection with_profile(OutputMode mode, CleanupProfile p) {
  return OutputSelection{mode, is_translation_mode(mode) ? std::optional<std::string>("de") : std::nullopt, p};
}

std::string error_text(const Error& e) {
  if (auto m = e.find<locale::LocalizedMessage>()) return m->id();
  return e.report();
}

TEST(OutputSelectionTest, CreateNormalisesTheTargetOfTranslatingModesOnly) {
  auto translated = OutputSelection::create(OutputMode::RawTranslate, "  EN ");
  ASSERT_TRUE(translated);
  EXPECT_EQ(translated->target_language, "en");
  EXPECT_FALSE(translated->cleanup_profile);

  for (std::optional<std::string_view> target : {std::optional<std::string_view>("zh"),
                                                 std::optional<std::string_view>("  "), std::optional<std::string_view>()}) {
    auto refused = OutputSelection::create(OutputMode::CleanupTranslate, target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), kChooseTranslationLanguageFirst);
  }

  auto raw = OutputSelection::create(OutputMode::Raw, "fr");
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->target_language);
}

TEST(OutputSelectionTest, ModesReadByTheirNamesAndAnUnknownNameListsTheFour) {
  EXPECT_EQ(read_output_mode("cleanup_translate").value(), OutputMode::CleanupTranslate);
  EXPECT_EQ(read_output_mode("raw").value(), OutputMode::Raw);
  auto unknown = read_output_mode("Raw");
  ASSERT_FALSE(unknown);
  const auto text = unknown.error().message();
  for (auto name : {"`Raw`", "`raw`", "`raw_translate`", "`smart_cleanup`", "`cleanup_translate`"})
    EXPECT_NE(text.find(name), std::string::npos) << text;

  EXPECT_EQ(read_optional_output_mode(nullptr).value(), std::nullopt);
  EXPECT_EQ(read_optional_output_mode("smart_cleanup").value(), OutputMode::SmartCleanup);
  EXPECT_FALSE(read_optional_output_mode(3));
}

TEST(OutputSelectionTest, ProfileIsNormalisedAndLimitedByThePolicy) {
  const std::optional<CleanupProfilePolicy> none;
  const std::optional<CleanupProfilePolicy> usable = CleanupProfilePolicy{1, 500};

  // A raw selection sends no profile, whatever it carries and whatever the policy.
  const auto raw = with_profile(OutputMode::Raw, profile(MessageStyle::Casual, CleanupMode::Custom, "rules"));
  EXPECT_FALSE(raw.normalized_cleanup_profile());
  EXPECT_EQ(raw.cleanup_profile_for_policy(none).value(), std::nullopt);
  EXPECT_EQ(raw.cleanup_profile_for_policy(usable).value(), std::nullopt);

  // Formal with raw cleanup: normalised to cleanup without prompt; nothing to send without a policy.
  const auto formal = with_profile(OutputMode::SmartCleanup, profile(MessageStyle::Formal, CleanupMode::Raw, "x"));
  const auto normalised = profile(MessageStyle::Formal, CleanupMode::Cleanup);
  EXPECT_EQ(formal.normalized_cleanup_profile(), normalised);
  EXPECT_EQ(formal.cleanup_profile_for_policy(none).value(), std::nullopt);
  EXPECT_EQ(formal.cleanup_profile_for_policy(usable).value(), normalised);

  // A non-default profile needs a usable policy.
  const auto casual = with_profile(OutputMode::CleanupTranslate, profile(MessageStyle::Casual, CleanupMode::Cleanup));
  for (const auto& policy : {none, std::optional<CleanupProfilePolicy>(CleanupProfilePolicy{2, 500}),
                             std::optional<CleanupProfilePolicy>(CleanupProfilePolicy{1, 0})}) {
    auto refused = casual.cleanup_profile_for_policy(policy);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kRulesUnsupported);
  }
}

TEST(OutputSelectionTest, CustomPromptLimitCountsScalarValues) {
  struct Case {
    std::string prompt;
    std::uint64_t limit;
    std::optional<std::string_view> error;
  };
  const std::string ring = "\xc3\xa5";  // one scalar value, two bytes
  std::string ten_rings;
  for (int i = 0; i < 10; ++i) ten_rings += ring;
  const Case cases[] = {
      {std::string(8001, 'a'), 100000, kCustomRulesTooLong},
      {std::string(8000, 'a'), 100000, std::nullopt},
      {std::string(11, 'a'), 10, kCustomRulesTooLong},
      {std::string(10, 'a'), 10, std::nullopt},
      {ten_rings, 10, std::nullopt},
      {ten_rings + ring, 10, kCustomRulesTooLong},
      {" \n\t \n", 100, kCustomRulesEmpty},
  };
  for (const auto& c : cases) {
    const auto selection = with_profile(OutputMode::SmartCleanup, profile(MessageStyle::Formal, CleanupMode::Custom, c.prompt));
    auto result = selection.cleanup_profile_for_policy(CleanupProfilePolicy{1, c.limit});
    if (c.error) {
      ASSERT_FALSE(result) << c.prompt.size();
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      ASSERT_TRUE(result) << c.prompt.size();
      EXPECT_EQ((*result)->custom_cleanup_prompt, c.prompt);
    }
  }
}

TEST(OutputSelectionTest, SealTakesACatalogueStopTargetForTranslatingSelections) {
  const OutputSelection german{OutputMode::RawTranslate, "de", profile(MessageStyle::Casual, CleanupMode::Cleanup)};
  EXPECT_EQ(seal_translation_selection(german, "FR").target_language, "fr");
  EXPECT_EQ(seal_translation_selection(german, "FR").cleanup_profile, german.cleanup_profile);
  EXPECT_EQ(seal_translation_selection(german, "zh").target_language, "de");
  EXPECT_EQ(seal_translation_selection(german, std::nullopt).target_language, "de");

  const OutputSelection none{OutputMode::CleanupTranslate, std::nullopt, std::nullopt};
  EXPECT_EQ(seal_translation_selection(none, "xx").target_language, std::nullopt);

  const OutputSelection cleanup{OutputMode::SmartCleanup, std::nullopt, std::nullopt};
  EXPECT_EQ(seal_translation_selection(cleanup, "fr"), cleanup);
}

}  // namespace
}  // namespace parlino::output_mode
