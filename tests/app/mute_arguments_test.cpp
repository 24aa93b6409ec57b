#include <gtest/gtest.h>

#include "audio/mute.h"
#include "core/text.h"

namespace parlino {
namespace {

TEST(MuteHelperArguments, RecognisesAndValidatesTheHelperSwitch) {
  struct Case {
    std::vector<std::string> args;
    bool helper;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {{"parlino"}, false, ""},
      {{"parlino", "--probe-audio", "--parlino-audio-mute-helper=1:2:3"}, false, ""},
      {{"parlino", "--parlino-audio-mute-helper=42:7:500"}, true, ""},
      {{"parlino", "--parlino-audio-mute-helper=+42:+7:+0"}, true, ""},
      {{"parlino", "--parlino-audio-mute-helper=42:7:501"}, true, "invalid audio helper arguments"},
      {{"parlino", "--parlino-audio-mute-helper=0:7:5"}, true, "invalid audio helper arguments"},
      {{"parlino", "--parlino-audio-mute-helper=42:0:5"}, true, "invalid audio helper arguments"},
      {{"parlino", "--parlino-audio-mute-helper=42:7"}, true, "invalid audio helper arguments"},
      {{"parlino", "--parlino-audio-mute-helper=42:7:5:1"}, true, "invalid audio helper arguments"},
      {{"parlino", "--parlino-audio-mute-helper=42:7:5", "x"}, true, "invalid audio helper arguments"},
      {{"parlino", "--parlino-audio-mute-helper=4x:7:5"}, true, "invalid digit found in string"},
      {{"parlino", "--parlino-audio-mute-helper=4294967296:7:5"}, true, "number too large to fit in target type"},
      {{"parlino", "--parlino-audio-mute-helper=:7:5"}, true, "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    auto parsed = audio::mute::parse_helper_arguments(c.args);
    ASSERT_EQ(parsed.has_value(), c.helper) << c.args.back();
    if (!parsed) continue;
    if (c.error.empty())
      EXPECT_TRUE(parsed->has_value()) << c.args.back();
    else
      EXPECT_EQ(parsed->error().message(), c.error) << c.args.back();
  }
}

TEST(MuteHelperArguments, RecoveryMarksStateClean) {
  EXPECT_TRUE(audio::mute::recover_startup().has_value());
  EXPECT_EQ(audio::mute::recovery_state(), 1);
}

}  // namespace
}  // namespace parlino
