// DesktopState: the shell's own managed state, created by app::run before the shell is built.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/microphone_test.h"
#include "core/channel.h"
#include "history/store.h"
#include "session/history_copied.h"

namespace parlino::app {

using AudioControlSender = rt::Sender<audio::microphone_test::AudioControl>;
using AudioControlReceiver = rt::Receiver<audio::microphone_test::AudioControl>;
using HistoryCopiedSender = rt::Sender<session::HistoryResultCopied>;
using HistoryCopiedReceiver = rt::Receiver<session::HistoryResultCopied>;

// A new control channel whose receiver goes to `receiver`.
inline AudioControlSender open_audio_control(std::optional<AudioControlReceiver>& receiver) {
  auto [tx, rx] = rt::channel<audio::microphone_test::AudioControl>();
  receiver.emplace(std::move(rx));
  return std::move(tx);
}

inline HistoryCopiedSender open_history_copied(std::optional<HistoryCopiedReceiver>& receiver) {
  auto [tx, rx] = rt::channel<session::HistoryResultCopied>();
  receiver.emplace(std::move(rx));
  return std::move(tx);
}

struct DesktopState {
  explicit DesktopState(history::HistoryStore h, std::string display, std::string product)
      : history(std::move(h)), display_name(std::move(display)), product_id(std::move(product)) {}

  history::HistoryStore history;
  std::string display_name;
  std::string product_id;
  // The branding's link addresses (terms_url, privacy_url, help_url, release_notes_url), added to
  // the brand of every state snapshot.
  nlohmann::json brand_links = nlohmann::json::object();
  // Every microphone-test start takes the next value; a close of the main window advances it too.
  std::atomic<std::uint64_t> microphone_test_generation{0};
  // The microphone-test and microphone-switch messages to the dictation controller, which takes
  // the receiver when it starts.
  std::optional<AudioControlReceiver> audio_control_receiver;
  AudioControlSender audio_control = open_audio_control(audio_control_receiver);
  std::shared_ptr<audio::microphone_test::MicrophoneTestState> microphone_test =
      std::make_shared<audio::microphone_test::MicrophoneTestState>();
  // Notices of the copy command that a history result was copied; the controller takes the
  // receiver when it starts.
  std::optional<HistoryCopiedReceiver> history_copied_receiver;
  HistoryCopiedSender history_copied = open_history_copied(history_copied_receiver);
  // Held for a whole settings application and the settings snapshots; taken before pending_settings.
  std::mutex settings_lock;
  // Names of settings whose last application failed.
  std::mutex pending_settings_mutex;
  std::set<std::string> pending_settings;
};

}  // namespace parlino::app
