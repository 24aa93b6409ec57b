/*
 * Checks how microphone authorization is read, worded and requested, against a simulated
 * authorizer that the fixture installs for each test. A test sets the raw status and the answer
 * the prompt will give, runs the request on the fixture's runtime, then compares the result and
 * the number of prompts. A successful request carries a bool: true after a granted prompt, false
 * when access had been granted before. The clock starts paused, which lets the time-out be
 * compared exactly.
 */
#include "audio/permissions.h"

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "sim_audio.h"
#include "support/runtime_fixture.h"

namespace parlino::audio::permissions {
namespace {

using namespace std::chrono_literals;
using Answer = platform::sim::SimMicrophoneAuthorizer::Answer;
using MA = MicrophoneAuthorization;

class PermissionTest : public parlino::test::RuntimeTest {
 protected:
  PermissionTest() : RuntimeTest(rt::Options{.start_paused = true}) {
    // The member's default initializer has run by the time this body does, so the authorizer
    // already exists here.
    platform::audio::install_microphone_authorizer(authorizer);
  }
  ~PermissionTest() override { platform::audio::install_microphone_authorizer(nullptr); }

  // An empty string stands for success, which lets a table of expected errors cover the granted
  // case too.
  std::string message(const Result<bool>& r) { return r ? "" : r.error().message(); }

  std::shared_ptr<platform::sim::SimMicrophoneAuthorizer> authorizer =
      std::make_shared<platform::sim::SimMicrophoneAuthorizer>();
};

TEST_F(PermissionTest, StatusMappingAndTexts) {
  struct Case {
    std::optional<int> raw;
    MA status;
    const char* json;
    const char* text;
  };
  // Raw 9 and a missing value both map to Unavailable. The text for raw 3 is reached only through
  // display_text, because require_authorized succeeds for that status.
  const Case cases[] = {
      {0, MA::NotDetermined, "not_determined",
       "microphone permission has not been requested; start a microphone test to grant access"},
      {1, MA::Restricted, "restricted", "microphone access is restricted by the system; contact the device administrator"},
      {2, MA::Denied, "denied",
       "microphone permission is denied; enable Parlino in System Settings > Privacy & Security > Microphone"},
      {3, MA::Authorized, "authorized", "microphone authorization failed"},
      {9, MA::Unavailable, "unavailable", "the system microphone authorization status is unavailable"},
      {std::nullopt, MA::Unavailable, "unavailable", "the system microphone authorization status is unavailable"},
  };
  for (const auto& c : cases) {
    authorizer->set_status(c.raw);
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(json_name(status()), c.json);
    EXPECT_EQ(display_text(MicrophonePermissionError{c.status}), c.text);
    auto required = require_authorized();
    EXPECT_EQ(required.has_value(), c.status == MA::Authorized);
    if (!required) {
      EXPECT_EQ(required.error().message(), c.text);
    }
  }
  // No raw value in the table yields this status, so its name is checked directly.
  EXPECT_EQ(json_name(MA::NotRequired), "not_required");
}

TEST_F(PermissionTest, AlreadyDecidedNeverPrompts) {
  authorizer->set_status(3);
  auto granted = run(request_for_capture());
  ASSERT_TRUE(granted);
  // False: access was there already and nobody was asked.
  EXPECT_FALSE(*granted);
  authorizer->set_status(2);
  EXPECT_EQ(message(run(request_for_capture())),
            "microphone permission is denied; enable Parlino in System Settings > Privacy & Security > Microphone");
  EXPECT_EQ(authorizer->requests(), 0);
}

TEST_F(PermissionTest, OnePromptServesTwoCallers) {
  authorizer->set_status(0);
  // Keeps the prompt open until the test answers it through complete_pending.
  authorizer->answer_with(Answer::Never);
  // The authorizer comes in as a parameter, so the coroutine frame holds its own shared_ptr across
  // the suspensions.
  auto results = run([](std::shared_ptr<platform::sim::SimMicrophoneAuthorizer> a) -> rt::Task<std::pair<Result<bool>, Result<bool>>> {
    auto first = rt::spawn(request_for_capture());
    auto second = rt::spawn(request_for_capture());
    // Gives both spawned requests time to start and wait before the answer arrives; otherwise the
    // second might find the status decided and return false.
    co_await rt::sleep(1s);
    a->complete_pending(3);
    auto r1 = co_await first.join();
    auto r2 = co_await second.join();
    co_return std::pair{std::move(*r1), std::move(*r2)};
  }(authorizer));
  EXPECT_EQ(authorizer->requests(), 1);
  ASSERT_TRUE(results.first && results.second);
  EXPECT_TRUE(*results.first);
  // The second caller shares the first one's prompt and also gets true, although only one request
  // reached the system.
  EXPECT_TRUE(*results.second);
}

TEST_F(PermissionTest, RequestOutcomes) {
  struct Case {
    Answer answer;
    const char* error;  // empty: granted
  };
  const Case cases[] = {
      {Answer::Grant, ""},
      {Answer::Deny,
       "microphone permission is denied; enable Parlino in System Settings > Privacy & Security > Microphone"},
      {Answer::LeaveUndetermined,
       "microphone permission has not been requested; start a microphone test to grant access"},
      {Answer::Drop, "microphone permission request ended without a system response"},
      {Answer::Never, "microphone permission request timed out; try again from settings"},
  };
  for (const auto& c : cases) {
    // Each round starts undecided again, whatever the previous answer left behind; a decided
    // status would skip the prompt.
    authorizer->set_status(0);
    authorizer->answer_with(c.answer);
    auto started = rt::Clock::now();
    auto result = run(request_for_capture());
    EXPECT_EQ(message(result), c.error);
    if (result) {
      EXPECT_TRUE(*result);
    }
    if (c.answer == Answer::Never) {
      // Exact equality holds because the runtime's clock is paused and does not follow real time.
      EXPECT_EQ(rt::Clock::now() - started, 120s);
    }
  }
}

TEST_F(PermissionTest, RequestNeedsAUsageDescriptionAndTheMediaType) {
  authorizer->set_status(0);
  // A description of blanks counts as missing. Both ways of asking then fail before any request
  // reaches the authorizer.
  authorizer->set_usage_description("   ");
  EXPECT_EQ(message(run(request_for_capture())),
            "microphone permission requires a bundled app with NSMicrophoneUsageDescription");
  auto page = request_from_permission_page();
  ASSERT_FALSE(page);
  EXPECT_EQ(authorizer->requests(), 0);

  authorizer->set_usage_description("Dictation");
  authorizer->answer_with(Answer::Never);
  // Success here means only that the prompt was started: the answer is set to Never, so waiting
  // for it would not return.
  EXPECT_TRUE(request_from_permission_page());  // returns before any answer
  EXPECT_EQ(authorizer->requests(), 1);
  authorizer->set_media_type_available(false);
  // The raw status is still 0, but without the media type it is not reported as NotDetermined.
  EXPECT_EQ(status(), MA::Unavailable);
  EXPECT_EQ(request_from_permission_page().error().message(), "AVFoundation audio media type is unavailable");
}

}  // namespace
}  // namespace parlino::audio::permissions
