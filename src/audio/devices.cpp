/*
 * Looks up microphones by name and keeps one shared host whose watch counts device changes.
 * Listeners bump the counter, and users compare a saved value with the current one to learn
 * whether devices changed in between.
 */
#include "audio/devices.h"

#include <algorithm>

#include "core/log.h"
#include "core/text.h"

namespace parlino::audio {

namespace pa = platform::audio;

namespace {
constexpr std::string_view kWatchTarget = "parlino_client::audio::device_watch";
}  // namespace

Result<std::string> microphone_device_name(const pa::InputDevice& device) {
  return device.name().context("failed to read the microphone device name");
}


std::shared_ptr<pa::InputDevice> find_device_by_name(const std::vector<std::shared_ptr<pa::InputDevice>>& devices,
                                                     std::string_view name) {
  for (const auto& d : devices) {
    if (!d->supports_input()) continue;
    auto n = microphone_device_name(*d);
    if (n && text::equals_ignoring_ascii_case(*n, name)) return d;
  }
  return nullptr;
}

bool DeviceWatch::available() {
  std::call_once(once_, [this] {
    // The listeners share ownership of the counter rather than capturing this, so a late
    // notification still has a valid target after the watch is destroyed.
    auto counter = generation_;
    auto bump = [counter] { counter->fetch_add(1); };
    // Registration is tried once. If the first listener fails, the second is not added, and
    // available() stays false for this watch.
    bool ok = host_->add_change_listener(pa::ChangeProperty::Devices, bump) &&
              host_->add_change_listener(pa::ChangeProperty::DefaultInput, bump);
    started_ = ok;
    log::info(kWatchTarget, "microphone device change notifications",
              {{"operation", "microphone_device_watch"}, {"outcome", ok ? "started" : "unavailable"}});
  });
  return started_ && host_->watching();
}

std::shared_ptr<InputHost> input_host() {
  static std::mutex mutex;
  static std::shared_ptr<InputHost> current;
  auto host = pa::audio_host();
  std::lock_guard lock(mutex);
  // A changed platform host gets a fresh watch, while holders of the old InputHost keep it alive.
  if (!current || current->host != host) current = std::make_shared<InputHost>(std::move(host));
  return current;
}

Result<std::vector<std::string>> input_device_names() {
  auto devices = PARLINO_TRY(input_host()->host->devices().context("failed to enumerate microphone devices"));
  std::vector<std::string> names;
  for (const auto& d : devices) {
    if (!d->supports_input()) continue;
    if (auto n = microphone_device_name(*d)) names.push_back(std::move(*n));
  }
  // std::unique removes adjacent duplicates, so the sort must come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace parlino::audio
