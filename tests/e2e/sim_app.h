// The application on the simulated platform against the development service in-process: the
// service's account and speech parts on one loopback origin, the set-up of the application on a
// headless shell over a real history database, a client signed in through the account session's
// own installation path, the simulated keyboard, microphone and desktop with a focused editor that
// receives pastes.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/desktop_fixture.h"
#include "app/commands/keyboard_commands.h"
#include "app/setup.h"
#include "audio/mute.h"
#include "auth/session_binding.h"
#include "auth/token_response.h"
#include "config/app_config.h"
#include "core/log.h"
#include "core/time.h"
#include "devserver/account_service.h"
#include "devserver/transcripts.h"
#include "keyboard/engine.h"
#include "keyboard/keyboard_fixture.h"
#include "delivery/sim_delivery.h"
#include "platform/sim/audio.h"
#include "platform/sim/keyboard.h"
#include "platform/sim/login_item.h"
#include "support/http_server.h"
#include "support/speech/speech_standin.h"
#include "quick_dock/capsule_slot.h"

namespace parlino::e2e {

using namespace std::chrono_literals;

inline constexpr std::string_view kEmail = "developer@parlino.test";
inline constexpr std::string_view kRefreshToken = "e2e-refresh-token";
inline constexpr std::string_view kDeviceId = "e2e-device";
inline constexpr std::string_view kPassword = "e2e-password-of-the-account";
inline constexpr std::string_view kPermitsPath = "/v1/voice/permits";
inline constexpr std::string_view kToolkitPushPath = "/v1/productivity/sync";
// Set for an application run as a child of a test: the origin of the test's service and the test's
// data root.
inline constexpr const char* kServiceVariable = "PARLINO_E2E_SERVICE";
inline constexpr const char* kDataRootVariable = "PARLINO_E2E_DATA_ROOT";

// Polls `done` every `period` until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s,
                       std::chrono::microseconds period = 5ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(period);
  }
  return true;
}

// `seconds` of a 440 Hz tone at 16 kHz.
inline std::vector<std::int16_t> tone(double seconds) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
  return out;
}

// The development service: its account service behind a relay on the speech service's origin.
// `refuse_permits` answers that many permit requests with 503 before serving them again.
class DevService {
 public:
  explicit DevService(std::vector<std::string> transcripts)
      : sign_in_(devserver::SignInService::create({std::string(kEmail), std::string(kPassword),
                                                    std::pair{std::string(kRefreshToken), std::string(kDeviceId)},
                                                    std::nullopt, nullptr})
                     .value()),
        toolkit_(std::make_shared<devserver::ToolkitService>()),
        feedback_(std::make_shared<devserver::FeedbackService>()),
        dictionary_(std::make_shared<devserver::DictionaryService>(std::nullopt)),
        accounts_(
            sign_in_, [this](const std::string& session_id) { return speech_->endpoint(session_id); }, toolkit_,
            dictionary_, nullptr, nullptr, feedback_) {
    test::SpeechStandIn::Options options;
    options.http_port = http_.port();
    options.transcriber = [this, scripted = devserver::scripted_transcribers(std::move(transcripts))] {
      return std::make_unique<HeardTranscriber>(scripted(), heard_);
    };
    options.authorize = [this](std::string_view session_id, std::string_view authorization) {
      return accounts_.admits(session_id, authorization);
    };
    options.no_delay = true;
    speech_ = std::make_unique<test::SpeechStandIn>(std::move(options));
    http_.set_handler([this](const test::RecordedRequest& request) {
      if (down.load()) {
        test::Reply dropped;
        dropped.drop = true;
        return dropped;
      }
      if (request.target == kToolkitPushPath && refuse_toolkit_pushes.load())
        return test::Reply::json(503, R"({"detail":{"code":"service_unavailable","message":"try again"}})");
      if (request.target == kPermitsPath && refuse_permits.load() > 0) {
        --refuse_permits;
        ++permits_refused;
        return test::Reply::json(503, R"({"detail":{"code":"service_unavailable","message":"try again"}})");
      }
      return accounts_.answer(request);
    });
  }
  ~DevService() { http_.set_handler([](const test::RecordedRequest&) { return test::Reply::json(503, "{}"); }); }

  std::string base_url() const { return speech_->base_url(); }
  test::SpeechStandIn& speech() { return *speech_; }
  devserver::SignInService& sign_in() { return *sign_in_; }
  // The account's writing toolkit as the service holds it; another device pushes through `push`.
  devserver::ToolkitService& toolkit() { return *toolkit_; }
  // The feedback the service took in.
  const devserver::FeedbackService& feedback() const { return *feedback_; }
  // Asks the account's personal dictionary as the signed-in account would.
  test::Reply dictionary_answer(std::string method, std::string target) {
    test::RecordedRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    return dictionary_->answer(request, std::string(kEmail)).value_or(test::Reply::json(404, "{}"));
  }
  std::size_t requests_to(std::string_view path) const { return bodies_to(path).size(); }
  std::vector<std::string> bodies_to(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : http_.requests())
      if (r.target == path) out.push_back(r.body);
    return out;
  }

  // Samples the service has taken in, over every task: each frame counts once it was acknowledged.
  std::uint64_t samples_heard() const { return heard_.load(); }

  std::atomic<int> refuse_permits{0};
  // While set, the account service is gone: every request's connection closes unanswered.
  std::atomic<bool> down{false};
  // While set, every toolkit push is answered 503: the device keeps its operations queued.
  std::atomic<bool> refuse_toolkit_pushes{false};
  std::atomic<int> permits_refused{0};

 private:
  // A task's transcriber that counts the samples it is fed.
  class HeardTranscriber final : public test::Transcriber {
   public:
    HeardTranscriber(std::unique_ptr<test::Transcriber> inner, std::atomic<std::uint64_t>& heard)
        : inner_(std::move(inner)), heard_(heard) {}
    std::optional<std::string> feed(std::span<const std::int16_t> samples) override {
      heard_ += samples.size();
      return inner_->feed(samples);
    }
    std::string finish() override { return inner_->finish(); }

   private:
    std::unique_ptr<test::Transcriber> inner_;
    std::atomic<std::uint64_t>& heard_;
  };

  std::atomic<std::uint64_t> heard_{0};
  test::HttpServer http_;
  std::shared_ptr<devserver::SignInService> sign_in_;
  std::shared_ptr<devserver::ToolkitService> toolkit_;
  std::shared_ptr<devserver::FeedbackService> feedback_;
  std::shared_ptr<devserver::DictionaryService> dictionary_;
  devserver::AccountService accounts_;
  std::unique_ptr<test::SpeechStandIn> speech_;
};

// One history row as the tests read it.
struct HistoryRow {
  std::string session_id;
  std::string status;
  std::string raw_text;
  std::string clean_text;
  std::string audio_path;
  std::string error_code;
  std::int64_t commits = 0;
  std::string error_message;
};

class SimAppTest : public app::test::DesktopTest {
 protected:
  explicit SimAppTest(std::vector<std::string> transcripts = {"hello from the speech service"})
      : service(std::move(transcripts)) {
    if (const char* parent_root = std::getenv(kDataRootVariable)) env.set("PARLINO_TEST_DATA_ROOT", parent_root);
    platform::install_login_item(std::make_shared<platform::sim::SimLoginItem>());
    platform::audio::install_audio_host(host);
    platform::audio::install_microphone_authorizer(authorizer);
    audio::mute::set_enabled(false);
    host->add_device(platform::sim::SimDeviceSpec{"mic-1", "Desk Mic", {1, 16000, platform::audio::SampleFormat::I16}});
    host->set_default("mic-1");
    target.edit(u"", 0, 0);
    // One slot per process: a card an earlier test left up (its page never ran) holds it no longer.
    quick_dock::capsule_slot::restore({});
    platform::install_keyboard_platform(keys);
    keyboard::use_keyboard_platform(keys);
    test::reset_keyboard_state();
  }
  // On a failure, the application's last log lines: where a slow or lost dictation waited.
  void TearDown() override {
    if (HasFailure()) {
      const auto events = log_.events();
      const std::size_t from = events.size() > kLogLinesOnFailure ? events.size() - kLogLinesOnFailure : 0;
      std::string text;
      for (std::size_t i = from; i < events.size(); ++i) {
        const auto& e = events[i];
        text += fmt::format("{} {}: {}", log::level_name(e.level), e.target, e.message);
        for (const auto& f : e.fields) text += fmt::format(" {}={}", f.name, f.value.to_string());
        text += '\n';
      }
      std::fprintf(stderr, "the application's last %zu log lines:\n%s", events.size() - from, text.c_str());
    }
    app::test::DesktopTest::TearDown();
  }
  ~SimAppTest() override {
    if (headless) headless->app().exit(0);
    runtime->shutdown();
    test::reset_keyboard_state();
    platform::audio::install_audio_host(nullptr);
    platform::audio::install_microphone_authorizer(nullptr);
    audio::mute::set_enabled(true);
    platform::install_keyboard_platform(nullptr);
  }

  // The test's service, or the one of the test that started this process.
  std::string service_url() const {
    const char* parent = std::getenv(kServiceVariable);
    return parent ? parent : service.base_url();
  }
  // The account whose recordings the application restores.
  std::string account_identity() const { return service_url() + ":" + auth::account_key_for_email(kEmail); }

  // Signs in as the development account through the session's own installation path, with an
  // access token the service never issued (the first request refreshes), as a sign-in page would.
  void sign_in() {
    auto session = auth::SessionManager::create("parlino");
    ASSERT_TRUE(session) << session.error().report();
    auto manager = session->connect(service_url());
    ASSERT_TRUE(manager) << manager.error().report();
    auth::TokenResponse tokens{"never-issued", wall_now() + 1h, std::string(kRefreshToken), wall_now() + 24h};
    auto installed = runtime->block_on(
        session->install_tokens(tokens, std::string(kDeviceId), auth::account_key_for_email(kEmail)));
    ASSERT_TRUE(installed) << installed.error().report();
  }

  // Runs the application's set-up against the service and waits for its dictation controller and
  // the start-up refresh of the signed-in session.
  void launch() {
    parlino::log::Capture ready("info");
    start({"main"}, [this](shell::App& app) -> Result<void> {
      auto config = config::AppConfig::load();
      if (!config) return std::unexpected(config.error());
      config->backend_base_url = service_url();
      (void)app.manage(std::make_shared<app::UiKeyboardState>());
      return app::run_setup(app, app::SetupCaptures{*store, "Parlino", "parlino", std::move(*config), false});
    });
    ASSERT_TRUE(eventually([&] {
      return !ready.with_message("voice shortcut session controller ready").empty() &&
             !ready.with_message("session refresh finished").empty();
    })) << "the dictation controller did not start signed in";
  }

  // The voice shortcut (right Option), pressed or released now. The keyboard's instants follow the
  // runtime's clock, plus `ahead`.
  void shortcut(bool down, std::chrono::milliseconds ahead = 0ms) {
    keys->advance(std::chrono::steady_clock::now() + ahead - keys->now());
    ASSERT_TRUE(keys->key(platform::sim::mac::kRightOption, down)) << "no keyboard tap runs";
    keys->drain();
  }
  // A press and release; `ahead` as for `shortcut`.
  void tap(std::chrono::milliseconds ahead = 0ms) {
    shortcut(true, ahead);
    shortcut(false, ahead);
  }
  void escape() {
    keys->advance(std::chrono::steady_clock::now() - keys->now());
    for (bool down : {true, false}) ASSERT_TRUE(keys->key(platform::sim::mac::kEscape, down));
    keys->drain();
  }

  // Waits while the test thread pumps the shell's main thread, whose window work the
  // application waits for.
  bool pumping_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 30s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!headless->pump_until(done, 10ms))
      if (std::chrono::steady_clock::now() >= end) return false;
    return true;
  }
  // `speak` with the main thread pumped between the buffers.
  void speak_pumping(const std::vector<std::int16_t>& pcm) {
    ASSERT_TRUE(pumping_until([&] { return host->last_stream() && host->last_stream()->playing(); }))
        << "the microphone did not start";
    auto stream = host->last_stream();
    for (std::size_t at = 0; at < pcm.size(); at += 320) {
      ASSERT_TRUE(stream->feed(std::span<const std::int16_t>(pcm.data() + at, std::min(pcm.size(), at + 320) - at)));
      headless->pump();
    }
  }

  // Waits for the recording's capture to play, then plays `pcm` into it in 20 ms buffers.
  void speak(const std::vector<std::int16_t>& pcm) {
    ASSERT_TRUE(eventually([&] { return host->last_stream() && host->last_stream()->playing(); }))
        << "the microphone did not start";
    auto stream = host->last_stream();
    for (std::size_t at = 0; at < pcm.size(); at += 320) {
      const auto end = std::min(pcm.size(), at + 320);
      ASSERT_TRUE(stream->feed(std::span<const std::int16_t>(pcm.data() + at, end - at)));
    }
  }

  std::vector<HistoryRow> history() {
    std::vector<HistoryRow> rows;
    auto connection = store->connect();
    if (!connection) return rows;
    auto query = connection->prepare(
        "SELECT COALESCE(session_id,''), COALESCE(status,''), raw_text, clean_text, COALESCE(audio_path,''), "
        "COALESCE(error_code,''), (SELECT COUNT(*) FROM voice_final_commits AS c WHERE c.history_id=history.id), "
        "COALESCE(error_message,'') FROM history ORDER BY id");
    if (!query) return rows;
    while (query->step().value_or(false))
      rows.push_back(HistoryRow{std::string(query->text(0).value()), std::string(query->text(1).value()),
                                std::string(query->text(2).value()), std::string(query->text(3).value()),
                                std::string(query->text(4).value()), std::string(query->text(5).value()),
                                query->int64(6).value(), std::string(query->text(7).value())});
    return rows;
  }
  // Waits until history holds one row with a final status other than "processing".
  std::optional<HistoryRow> finished_row() {
    std::optional<HistoryRow> row;
    eventually([&] {
      auto rows = history();
      if (rows.size() != 1 || rows[0].status == "processing" || rows[0].audio_path.empty()) return false;
      row = rows[0];
      return true;
    });
    return row;
  }

  static constexpr std::size_t kLogLinesOnFailure = 80;
  parlino::log::Capture log_{"info"};  // from the fixture's start, before the application's
  DevService service;
  std::shared_ptr<platform::sim::SimAudioHost> host = std::make_shared<platform::sim::SimAudioHost>();
  std::shared_ptr<platform::sim::SimMicrophoneAuthorizer> authorizer =
      std::make_shared<platform::sim::SimMicrophoneAuthorizer>();
  // The frontmost editor's focused text field, empty at the start; pastes arrive in it.
  delivery::test::SimPastingEditor target;
  std::shared_ptr<platform::sim::SimKeyboard> keys = std::make_shared<platform::sim::SimKeyboard>();
};

}  // namespace parlino::e2e
