// The capsule's cards: the notice kinds with their ranks, the priority queue that keeps one card
// current and the others waiting, and the reason codes that pick a card's kind.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace parlino::voice_bar::capsule_notice {

// The kind bytes are the controller's (voice_bar/voice_bar.h); 7 is the voice-finish failure.
enum class NoticeKind : std::uint8_t {
  MicrophonePermission = 0,
  AccessibilityPermission = 1,
  MicrophoneUnavailable = 2,
  SignInRequired = 3,
  TranslationLanguage = 5,
  RecognitionResult = 6,
  VoiceFinishFailure = 7,
  RecordingCancelled = 8,
  SilenceCheck = 9,
};

// The kind of a byte; none for a byte that names no kind.
std::optional<NoticeKind> kind_of(std::uint8_t byte);
// The frame's name of the kind ("sign-in-required" ...).
std::string_view name(NoticeKind kind);
// Lower is more urgent.
int rank(NoticeKind kind);
// Persistent kinds survive the start of a capsule session.
bool persistent(NoticeKind kind);
// The kind a reason code shows as a card; none for codes without a card.
std::optional<NoticeKind> notice_kind(std::string_view reason);

template <class Card>
struct QueuedNotice {
  std::string key;
  Card card;
  std::uint64_t notice_id = 0;
  NoticeKind kind{};
};

template <class Card>
class NoticeQueue {
 public:
  using Notice = QueuedNotice<Card>;

  // The notice id and whether the current card changed.
  std::pair<std::uint64_t, bool> enqueue(std::string key, NoticeKind kind, Card card) {
    if (current_ && current_->key == key) {
      current_->card = std::move(card);
      return {current_->notice_id, true};
    }
    for (auto& waiting : pending_)
      if (waiting.key == key) {
        waiting.card = std::move(card);
        return {waiting.notice_id, false};
      }
    Notice notice{std::move(key), std::move(card), take_id(), kind};
    const auto id = notice.notice_id;
    if (!current_) {
      current_ = std::move(notice);
      return {id, true};
    }
    if (rank(kind) >= rank(current_->kind)) {
      insert_before_first(std::move(notice), [&](const Notice& n) { return rank(n.kind) > rank(kind); });
      return {id, false};
    }
    const int back_rank = rank(current_->kind);
    insert_before_first(std::move(*current_), [&](const Notice& n) { return rank(n.kind) >= back_rank; });
    current_ = std::move(notice);
    return {id, true};
  }

  bool invalidate(std::string_view key) {
    return void_if([&](const Notice& n) { return n.key == key; });
  }
  bool invalidate_prefix(std::string_view prefix) {
    return void_if([&](const Notice& n) { return n.key.starts_with(prefix); });
  }
  // Only the current notice can be dismissed.
  std::optional<Notice> dismiss(std::uint64_t notice_id) {
    if (!current_ || current_->notice_id != notice_id) return std::nullopt;
    auto taken = std::move(*current_);
    current_.reset();
    promote();
    return taken;
  }
  bool clear_transient() {
    return void_if([](const Notice& n) { return !persistent(n.kind); });
  }
  bool void_if(const std::function<bool(const Notice&)>& matches) {
    bool changed = false;
    if (current_ && matches(*current_)) {
      current_.reset();
      changed = true;
    }
    const auto before = pending_.size();
    std::erase_if(pending_, matches);
    changed = changed || pending_.size() != before;
    promote();
    return changed;
  }

  const std::optional<Notice>& current() const { return current_; }
  std::optional<Notice>& current() { return current_; }
  const std::deque<Notice>& pending() const { return pending_; }
  std::deque<Notice>& pending() { return pending_; }
  // The notice of that id, current first, then waiting in order.
  Notice* find(std::uint64_t notice_id) {
    if (current_ && current_->notice_id == notice_id) return &*current_;
    for (auto& n : pending_)
      if (n.notice_id == notice_id) return &n;
    return nullptr;
  }

 private:
  std::uint64_t take_id() {
    const auto id = next_id_;
    next_id_ = next_id_ == UINT64_MAX ? 1 : next_id_ + 1;
    return id;
  }
  void promote() {
    if (current_ || pending_.empty()) return;
    current_ = std::move(pending_.front());
    pending_.pop_front();
  }
  template <class Pred>
  void insert_before_first(Notice notice, Pred pred) {
    auto at = pending_.begin();
    while (at != pending_.end() && !pred(*at)) ++at;
    pending_.insert(at, std::move(notice));
  }

  std::deque<Notice> pending_;
  std::optional<Notice> current_;
  std::uint64_t next_id_ = 1;
};

}  // namespace parlino::voice_bar::capsule_notice
