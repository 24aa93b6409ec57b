// DesktopState: the shell's own managed state, created by app::run before the shell is built.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "history/store.h"

namespace parlino::app {

struct DesktopState {
  explicit DesktopState(history::HistoryStore h, std::string display, std::string product)
      : history(std::move(h)), display_name(std::move(display)), product_id(std::move(product)) {}

  history::HistoryStore history;
  std::string display_name;
  std::string product_id;
  // Every microphone-test start takes the next value; a close of the main window advances it too.
  std::atomic<std::uint64_t> microphone_test_generation{0};
  // Held for a whole settings application and the settings snapshots; taken before pending_settings.
  std::mutex settings_lock;
  // Names of settings whose last application failed.
  std::mutex pending_settings_mutex;
  std::set<std::string> pending_settings;
};

}  // namespace parlino::app
