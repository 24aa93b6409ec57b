#include "session/audio_tee.h"

#include "core/runtime.h"

namespace parlino::session {

std::pair<std::shared_ptr<AudioTee>, audio::EventReceiver> AudioTee::wrap_legacy_translation(
    audio::EventReceiver capture, std::shared_ptr<std::atomic<bool>> replay) {
  auto [tx, rx] = rt::channel<audio::AudioEvent>();
  auto tee = std::make_shared<AudioTee>(std::move(tx), std::move(replay));
  auto task = [](std::shared_ptr<AudioTee> tee, audio::EventReceiver capture) -> rt::Task<void> {
    while (auto event = co_await capture.recv()) tee->receive(std::move(*event));
    tee->close();
  };
  (void)rt::spawn(task(tee, std::move(capture)));
  return {std::move(tee), std::move(rx)};
}

void AudioTee::receive(audio::AudioEvent event) {
  std::lock_guard lock(m_);
  if (replay_->load()) {
    if (auto* first = std::get_if<audio::FirstSample>(&event)) {
      first_sample_ = *first;
    } else if (auto* pcm = std::get_if<audio::Pcm>(&event)) {
      samples_.insert(samples_.end(), pcm->samples.begin(), pcm->samples.end());
    } else if (std::holds_alternative<audio::CaptureLimitReached>(event)) {
      events_.emplace_back(audio::CaptureLimitReached{});
    } else if (auto* failed = std::get_if<audio::CaptureFailed>(&event)) {
      events_.emplace_back(*failed);
    } else if (auto* storage = std::get_if<audio::StorageFailed>(&event)) {
      events_.emplace_back(*storage);
    }
  } else if (!samples_.empty()) {
    audio::Samples().swap(samples_);
  }
  if (consumer_) (void)consumer_->send(std::move(event));
}

void AudioTee::close() {
  std::lock_guard lock(m_);
  closed_ = true;
  consumer_.reset();
}

AudioTee::Replay AudioTee::hand_over() {
  auto [tx, rx] = rt::channel<audio::AudioEvent>();
  std::optional<audio::EventSender> finished;
  std::size_t replayed = 0;
  {
    std::lock_guard lock(m_);
    if (first_sample_) tx.send(*first_sample_);
    if (!samples_.empty()) {
      replayed = samples_.size();
      tx.send(audio::Pcm{samples_});
    }
    for (const auto& event : events_) {
      if (std::holds_alternative<audio::CaptureLimitReached>(event))
        tx.send(audio::CaptureLimitReached{});
      else if (auto* failed = std::get_if<audio::CaptureFailed>(&event))
        tx.send(*failed);
      else if (auto* storage = std::get_if<audio::StorageFailed>(&event))
        tx.send(*storage);
    }
    consumer_.reset();
    if (closed_)
      finished.emplace(std::move(tx));
    else
      consumer_.emplace(std::move(tx));
  }
  return Replay{std::move(rx), replayed};
}

}  // namespace parlino::session
