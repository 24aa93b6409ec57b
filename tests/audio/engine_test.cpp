/*
 * Runs AudioEngine against a simulated audio host with two microphones, from preparation through
 * start, stop and re-preparation. Whether the engine kept its prepared stream, replaced it or
 * closed the device is read from the host's list of streams, which grows with each one opened. Log
 * events are checked as well: their device_cache field tells whether a start took the stream as it
 * was or looked at the device first. A seal can return while the pause still runs on another
 * thread, and finish_pending_pause has to collect that stream before the engine can use it again.
 */
#include "audio/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/permissions.h"
#include "core/log.h"
#include "sim_audio.h"

namespace parlino::audio {
namespace {

using namespace std::chrono_literals;
namespace pa = platform::audio;
using test::drain;

class EngineTest : public test::SimAudioTest {
 protected:
  EngineTest() {
    host->add_device(device("built-in", "Built-in Microphone"));
    host->add_device(device("usb", "USB Headset"));
    host->set_default("built-in");
  }

  static Result<AudioEngine> prepare(std::optional<std::string> name = std::nullopt, std::chrono::seconds max = 60s) {
    return AudioEngine::prepare(max, 100ms, std::move(name));
  }

  // Feeds one 10 ms stereo buffer into the newest stream.
  bool feed(float value = 0.25f) { return host->last_stream()->feed<float>(std::vector<float>(960, value)); }

  std::string last_cache(const log::Capture& logs) {
    auto events = logs.with_message("prepared microphone resumed");
    if (events.empty()) return "";
    return events.back().field("device_cache")->to_string();
  }
};

TEST_F(EngineTest, RequestedDeviceIsFoundByTrimmedAsciiCaseInsensitiveName) {
  host->add_device(device("umlaut", "Mikrofon Ä"));
  struct Case {
    std::optional<std::string> request;
    const char* stream_device;
    bool found;
    const char* logged_request;
  };
  // The name is trimmed for matching and for the log alike, and a blank name counts as no request.
  // A name that matches no device falls back to the default microphone, but the log keeps what was
  // asked for.
  const Case cases[] = {
      {"usb headset", "usb", true, "usb headset"},
      {"  USB Headset \t", "usb", true, "USB Headset"},
      {"   ", "built-in", false, "system-default"},
      {std::nullopt, "built-in", false, "system-default"},
      {"Not Connected", "built-in", false, "Not Connected"},
      {"MIKROFON Ä ", "umlaut", true, "MIKROFON Ä"},
      {"Mikrofon ä", "built-in", false, "Mikrofon ä"},  // letters outside ASCII match exactly
  };
  for (const auto& c : cases) {
    log::Capture logs;
    auto engine = prepare(c.request);
    ASSERT_TRUE(engine) << engine.error().report();
    EXPECT_EQ(host->last_stream()->device_id, c.stream_device) << c.logged_request;
    EXPECT_EQ(engine->selected_device_found(), c.found) << c.logged_request;
    auto prepared = logs.with_message("microphone prepared and waiting");
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].field("requested_device")->to_string(), c.logged_request);
  }
}

TEST_F(EngineTest, PrepareFailures) {
  struct Case {
    std::function<void(test::sim::SimAudioHost&)> setup;
    const char* message;
  };
  // The cases follow the steps of preparation: find the default device, read its name, identify
  // it, query its format, open the stream. The flags after the name are set by position, so a
  // field added among them in SimDeviceSpec would change which step fails.
  const Case cases[] = {
      {[](auto& h) { h.set_default(std::nullopt); }, "no default input microphone is available"},
      {[](auto& h) {
         h.remove_device("built-in");
         h.add_device(test::sim::SimDeviceSpec{"built-in", std::nullopt});
         h.set_default("built-in");
       },
       "failed to read the microphone device name"},
      {[](auto& h) {
         h.remove_device("built-in");
         h.add_device(test::sim::SimDeviceSpec{"built-in", "Mic", {}, true, true});
         h.set_default("built-in");
       },
       "failed to identify the microphone device"},
      {[](auto& h) {
         h.remove_device("built-in");
         h.add_device(test::sim::SimDeviceSpec{"built-in", "Mic", {}, true, false, true});
         h.set_default("built-in");
       },
       "failed to query the default microphone format"},
      {[](auto& h) {
         h.remove_device("built-in");
         h.add_device(test::sim::SimDeviceSpec{"built-in", "Mic", {}, true, false, false, true});
         h.set_default("built-in");
       },
       "failed to create microphone input stream"},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<test::sim::SimAudioHost>();
    fresh->add_device(device("built-in", "Built-in Microphone"));
    fresh->set_default("built-in");
    pa::install_audio_host(fresh);
    c.setup(*fresh);
    // No device has this name, so preparation falls back to the default one, which is what setup
    // has changed.
    auto engine = prepare("Missing Microphone");
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message(), c.message);
  }
}

TEST_F(EngineTest, PermissionIsCheckedBeforeAnyDeviceWork) {
  struct Case {
    std::optional<int> raw;
    permissions::MicrophoneAuthorization status;
  };
  // A raw status outside the known ones, here 7, and no status at all both end as Unavailable, so
  // neither can pass as permission.
  for (auto c : {Case{0, permissions::MicrophoneAuthorization::NotDetermined},
                 Case{1, permissions::MicrophoneAuthorization::Restricted},
                 Case{2, permissions::MicrophoneAuthorization::Denied},
                 Case{7, permissions::MicrophoneAuthorization::Unavailable},
                 Case{std::nullopt, permissions::MicrophoneAuthorization::Unavailable}}) {
    authorizer->set_status(c.raw);
    auto engine = prepare();
    ASSERT_FALSE(engine);
    const auto* e = engine.error().find<permissions::MicrophonePermissionError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, c.status);
  }
  EXPECT_TRUE(host->streams().empty());
}

TEST_F(EngineTest, WarmStartsHitAndDeviceChangesAreVerified) {
  log::Capture logs;
  auto engine = prepare();
  ASSERT_TRUE(engine);
  auto stream = host->last_stream();
  EXPECT_FALSE(stream->playing());  // a prepared stream does not play

  auto session = engine->start_session();
  ASSERT_TRUE(session);
  // A hit means the prepared stream was resumed without checking the device again.
  EXPECT_EQ(last_cache(logs), "hit");
  engine->stop_session(std::move(*session));
  EXPECT_FALSE(stream->playing());

  // An unrelated change: verified, the same stream kept; then a hit again.
  host->notify(pa::ChangeProperty::Devices);
  session = engine->start_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(last_cache(logs), "verified");
  EXPECT_EQ(host->streams().size(), 1u);
  engine->stop_session(std::move(*session));
  session = engine->start_session();
  EXPECT_EQ(last_cache(logs), "hit");
  engine->stop_session(std::move(*session));

  // A new default device: the stream is rebuilt there.
  host->set_default("usb");
  host->notify(pa::ChangeProperty::DefaultInput);
  session = engine->start_session();
  ASSERT_TRUE(session);
  // The field reads verified whether the check keeps the stream or replaces it, so the lines below
  // look at the streams themselves.
  EXPECT_EQ(last_cache(logs), "verified");
  EXPECT_TRUE(stream->closed());
  EXPECT_EQ(host->last_stream()->device_id, "usb");
  EXPECT_EQ(session->device(), "USB Headset");
  engine->stop_session(std::move(*session));
}

TEST_F(EngineTest, SavedDevicePluggedInLaterIsOpenedOnTheNextStart) {
  host->remove_device("usb");
  auto engine = prepare("USB Headset");
  ASSERT_TRUE(engine);
  EXPECT_FALSE(engine->selected_device_found());
  host->add_device(device("usb", "USB Headset"));
  host->notify(pa::ChangeProperty::Devices);
  auto session = engine->start_session();
  ASSERT_TRUE(session);
  // The engine kept the requested name although preparation fell back to the default, so the check
  // after the notification can find the device.
  EXPECT_TRUE(engine->selected_device_found());
  EXPECT_EQ(host->last_stream()->device_id, "usb");
  engine->stop_session(std::move(*session));
}

TEST_F(EngineTest, WithoutChangeNotificationsEveryStartVerifies) {
  host->fail_listener(pa::ChangeProperty::Devices, true);
  log::Capture logs;
  auto engine = prepare();
  ASSERT_TRUE(engine);
  auto watch = logs.with_message("microphone device change notifications");
  ASSERT_EQ(watch.size(), 1u);
  EXPECT_EQ(watch[0].field("outcome")->to_string(), "unavailable");
  EXPECT_EQ(host->listener_registrations(), 1);  // the second listener is never tried
  // Two starts, because the second is the telling one: with working notifications and no change it
  // would be a hit.
  for (int i = 0; i < 2; ++i) {
    auto session = engine->start_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(last_cache(logs), "verified");
    engine->stop_session(std::move(*session));
  }
  EXPECT_EQ(host->streams().size(), 1u);
}

TEST_F(EngineTest, RepreparationRefusesWhileRecordingOrStopping) {
  auto engine = prepare();
  ASSERT_TRUE(engine);
  auto session = engine->start_recording_session("rec-1");
  ASSERT_TRUE(session);
  auto again = engine->start_session();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "microphone is already recording");
  auto switched = engine->reprepare("USB Headset");
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().message(), "cannot change microphone while recording");
  EXPECT_TRUE(feed());  // the running capture is unaffected

  // The seal returns while the pause still runs on its thread.
  auto stream = host->last_stream();
  // Holds the pause open so that the states between the seal and the end of the stop can be seen.
  stream->hold_pause(true);
  int cues = 0;
  // The feedback runs before the seal returns, and the sealed PCM already holds the one buffer fed
  // above, 160 samples, although the pause has not ended.
  auto sealed = engine->seal_session_with_feedback(std::move(*session), [&] { ++cues; });
  EXPECT_EQ(cues, 1);
  EXPECT_EQ(sealed.pcm->size(), 160u);
  EXPECT_TRUE(engine->has_pending_pause());
  EXPECT_FALSE(engine->idle());
  // While the pause runs the engine reports no stream; finish_pending_pause brings it back further
  // down.
  EXPECT_FALSE(engine->has_stream());
  switched = engine->reprepare("USB Headset");
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().message(), "microphone is still stopping");
  // An empty optional says that no prepared stream was ready, which differs from a start that was
  // tried and failed.
  EXPECT_FALSE(engine->try_start_cached_recording().has_value());

  // The pause must be let go before the waiting call below, which would otherwise block on it.
  stream->hold_pause(false);
  // Polls for roughly 5 s (1000 times 5 ms) instead of joining, because a join would hide whether
  // idle turns true by itself.
  for (int i = 0; i < 1000 && !engine->idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(engine->idle());  // the pause thread has finished: idle before anything joins it
  // idle tells whether work is still running, has_pending_pause whether its result is still to be
  // collected, so both hold until finish_pending_pause is called.
  EXPECT_TRUE(engine->has_pending_pause());
  engine->finish_pending_pause(/*wait=*/true);
  EXPECT_TRUE(engine->has_stream());
  auto cached = engine->try_start_cached_recording();
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(host->streams().size(), 1u);
  engine->stop_session(std::move(**cached));
  ASSERT_TRUE(engine->reprepare("USB Headset"));
  EXPECT_EQ(host->last_stream()->device_id, "usb");
}

TEST_F(EngineTest, FatalStreamErrorReleasesTheDeviceAtStopAndTheNextStartRebuilds) {
  auto engine = prepare();
  ASSERT_TRUE(engine);
  auto session = engine->start_session();
  ASSERT_TRUE(session);
  auto events = session->take_events();
  ASSERT_TRUE(events);
  ASSERT_TRUE(feed());
  auto stream = host->last_stream();
  ASSERT_TRUE(stream->report(pa::AudioError{pa::ErrorKind::DeviceUnavailable, "the microphone was unplugged"}));
  EXPECT_TRUE(session->stream_failed());
  auto received = drain(*events);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(std::get<CaptureFailed>(received.back()).message, "the microphone was unplugged");

  log::Capture logs;
  auto sealed = engine->seal_session_with_feedback(std::move(*session), [] {});
  engine->finish_pending_pause(/*wait=*/true);
  // A stream that failed is closed at the stop and not put back for reuse, so the next start opens
  // a second one.
  EXPECT_FALSE(engine->has_stream());
  EXPECT_TRUE(stream->closed());
  auto stopped = logs.with_message("microphone capture stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].field("stream_released")->to_string(), "true");

  EXPECT_FALSE(engine->try_start_cached_recording().has_value());
  session = engine->start_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(host->streams().size(), 2u);
  engine->stop_session(std::move(*session));
}

TEST_F(EngineTest, FailedResumeClosesTheDevice) {
  auto engine = prepare();
  ASSERT_TRUE(engine);
  // Opening succeeded and the fault appears on play, so the engine has a stream to get rid of
  // here.
  host->last_stream()->fail_play(true);
  log::Capture logs;
  auto session = engine->start_session();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "failed to resume prepared microphone capture");
  EXPECT_FALSE(engine->has_stream());
  EXPECT_FALSE(engine->capturing());
  EXPECT_EQ(logs.with_message("microphone operation reported an error").size(), 1u);
}

TEST_F(EngineTest, SessionCapAndReservation) {
  struct Case {
    std::chrono::seconds max;
    std::uint64_t samples;
  };
  // The cap counts samples at 16 kHz: 1800 * 16000 = 28800000 and 20 * 16000 = 320000.
  for (auto c : {Case{1800s, 28'800'000}, Case{20s, 320'000}}) {
    auto engine = prepare(std::nullopt, c.max);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->max_samples(), c.samples);
  }
}

TEST_F(EngineTest, MeteringSessionKeepsOnlyLevels) {
  auto engine = prepare();
  ASSERT_TRUE(engine);
  auto session = engine->start_metering_session();
  ASSERT_TRUE(session);
  auto events = session->take_events();
  ASSERT_TRUE(events);
  ASSERT_TRUE(feed(0.5f));
  EXPECT_FALSE(session->has_mute_guard());
  EXPECT_GT(session->meter()->level(), 0u);
  // Index 1 is Pcm in the AudioEvent variant, so levels are updated without samples being queued.
  for (const auto& e : drain(*events)) EXPECT_NE(e.index(), 1u);
  auto samples = engine->stop_session(std::move(*session));
  EXPECT_TRUE(samples.empty());
}

TEST_F(EngineTest, StopsAndReleases) {
  auto engine = prepare();
  ASSERT_TRUE(engine);
  auto stream = host->last_stream();

  // A stop with feedback keeps the device; the cancel stop closes it.
  auto session = engine->start_recording_session("rec-1");
  ASSERT_TRUE(feed());
  int cues = 0;
  auto samples = engine->stop_session_with_feedback(std::move(*session), [&] { ++cues; });
  EXPECT_EQ(samples.size(), 160u);
  EXPECT_EQ(cues, 1);
  EXPECT_TRUE(engine->has_stream());

  // Created after the first stop, whose event has the same message and would otherwise be the one
  // find_if returns.
  log::Capture logs;
  session = engine->start_recording_session("rec-2");
  ASSERT_TRUE(session);
  samples = engine->stop_session_and_release_device(std::move(*session), [] {});
  EXPECT_FALSE(engine->has_stream());
  EXPECT_TRUE(stream->closed());
  auto all = logs.events();
  auto stopped = std::find_if(all.begin(), all.end(), [](auto& e) { return e.message == "microphone capture stopped"; });
  auto released =
      std::find_if(all.begin(), all.end(), [](auto& e) { return e.message == "microphone released after cancel stop"; });
  ASSERT_NE(released, all.end());
  // The stop must be logged before the release. A missing stop event fails here too, as its
  // iterator would be all.end(), which does not come before released.
  EXPECT_LT(stopped, released);

  // Release for undo: the session keeps its PCM, the device is closed.
  session = engine->start_recording_session("rec-3");
  ASSERT_TRUE(session);
  ASSERT_TRUE(feed());
  // The session is still held by the test, so the device goes away under it and the samples live
  // on in the session.
  engine->release_for_undo();
  EXPECT_FALSE(engine->capturing());
  EXPECT_FALSE(engine->has_stream());
  EXPECT_EQ(std::move(*session).into_shared_pcm()->size(), 160u);

  // Sealing without a stream starts no stop thread.
  session = engine->start_session();
  ASSERT_TRUE(session);
  engine->release_for_undo();
  auto sealed = engine->seal_session_with_feedback(std::move(*session), [] {});
  EXPECT_FALSE(engine->has_pending_pause());
}

TEST_F(EngineTest, PreparationThreadHandsOverAStartedEngine) {
  auto rx = AudioEngine::spawn_prepare_inner(60s, 100ms, std::nullopt, /*start=*/true, std::nullopt);
  std::optional<Result<AudioEngine>> result;
  ASSERT_EQ(rx.recv_timeout(10s, result), PrepareReceiver::Status::Ready);
  ASSERT_TRUE(*result);
  auto& engine = **result;
  ASSERT_TRUE(engine.session().has_value());
  EXPECT_TRUE(engine.capturing());
  // The session has to leave the engine by both steps: an optional that was moved from still holds
  // a value, and without the reset has_value would stay true.
  auto session = std::move(*engine.session());
  engine.session().reset();
  session.bind_recording("rec-1", std::chrono::steady_clock::now());
  EXPECT_EQ(session.task_id(), "rec-1");
  engine.stop_session(std::move(session));

  // Re-preparation of an existing engine on the thread, for another device.
  auto rx2 = AudioEngine::spawn_prepare_inner(60s, 100ms, "USB Headset", false, std::move(engine));
  std::optional<Result<AudioEngine>> second;
  ASSERT_EQ(rx2.recv_timeout(10s, second), PrepareReceiver::Status::Ready);
  ASSERT_TRUE(*second);
  EXPECT_EQ((**second).device_name(), "USB Headset");
  // The channel carries one result, so asking again reports that the sender is gone and not that
  // more may come.
  EXPECT_EQ(rx2.try_recv(second), PrepareReceiver::Status::Disconnected);
}

TEST_F(EngineTest, InputDeviceNamesAreSortedDeduplicatedAndReadable) {
  host->add_device(device("usb-2", "USB Headset"));
  host->add_device(test::sim::SimDeviceSpec{"broken", std::nullopt});
  test::sim::SimDeviceSpec output = device("speakers", "Speakers");
  output.input = false;
  host->add_device(output);
  auto names = AudioEngine::input_device_names();
  ASSERT_TRUE(names);
  // Four input devices give two names: the two headsets share one, and the device whose name
  // cannot be read is left out without an error.
  EXPECT_EQ(*names, (std::vector<std::string>{"Built-in Microphone", "USB Headset"}));

  auto empty = std::make_shared<test::sim::SimAudioHost>();
  pa::install_audio_host(empty);
  // No devices is a valid, empty answer; the failure of the enumeration itself is an error.
  EXPECT_EQ(AudioEngine::input_device_names()->size(), 0u);
  empty->fail_enumeration(true);
  auto failed = AudioEngine::input_device_names();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to enumerate microphone devices");
}

}  // namespace
}  // namespace parlino::audio
