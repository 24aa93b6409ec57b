// The simulated desktop of the target-capture tests with a simulated clipboard and key poster: a
// paste shortcut posted to the editor inserts the clipboard's plain text at its caret or over its
// selection, as the application would.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include <unicode/unistr.h>

#include "context/sim_desktop.h"
#include "delivery/clipboard_transaction.h"
#include "delivery/delivery.h"
#include "platform/sim/clipboard.h"
#include "platform/sim/key_poster.h"
#include "platform/sim/keyboard.h"
#include "support/recording_session_metrics.h"

namespace parlino::delivery::test {

using platform::ClipboardItem;
using platform::sim::PostedKey;

inline std::u16string utf16(std::string_view utf8) {
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  return std::u16string(s.getBuffer(), static_cast<std::size_t>(s.length()));
}

inline ClipboardItem text_item(std::string text) { return {{std::string(platform::kPlainTextType), std::move(text)}}; }

class SimPastingEditor : public context::test::SimEditorDesktop {
 public:
  SimPastingEditor() {
    platform::install_clipboard(clipboard);
    platform::install_key_poster(poster);
    poster->set_on_post([this](platform::SyntheticShortcut shortcut, std::uint64_t) {
      if (shortcut != platform::SyntheticShortcut::Paste) return;
      pasted_at = std::chrono::steady_clock::now();
      ++pastes;
      if (!paste_arrives) return;
      auto items = clipboard->items();
      if (items.size() != 1) return;
      for (const auto& rep : items[0])
        if (rep.type == platform::kPlainTextType) type_in(utf16(rep.data));
    });
  }
  SimPastingEditor(const SimPastingEditor&) = delete;
  SimPastingEditor& operator=(const SimPastingEditor&) = delete;
  ~SimPastingEditor() override {
    platform::install_clipboard(nullptr);
    platform::install_key_poster(nullptr);
  }

  // The editor's text and its selection (a caret when `length` is 0).
  void edit(std::u16string text, std::size_t at, std::size_t length) {
    std::lock_guard lock(field_mutex_);
    field_text = std::move(text);
    sel_at = at;
    sel_length = length;
    set_text(field, field_text);
    select(field, static_cast<std::int64_t>(at), static_cast<std::int64_t>(length));
  }
  void type_in(const std::u16string& text) {
    std::unique_lock lock(field_mutex_);
    auto updated = field_text.substr(0, sel_at) + text + field_text.substr(sel_at + sel_length);
    const auto caret = sel_at + text.size();
    lock.unlock();
    edit(updated, caret, 0);
  }
  std::string field_utf8() const {
    std::lock_guard lock(field_mutex_);
    std::string out;
    icu::UnicodeString(field_text.data(), static_cast<std::int32_t>(field_text.size())).toUTF8String(out);
    return out;
  }

  std::shared_ptr<platform::sim::SimClipboard> clipboard = std::make_shared<platform::sim::SimClipboard>();
  std::shared_ptr<platform::sim::SimKeyPoster> poster = std::make_shared<platform::sim::SimKeyPoster>();
  std::u16string field_text;
  std::size_t sel_at = 0, sel_length = 0;
  std::atomic<bool> paste_arrives = true;
  // Paste shortcuts posted, and the instant of the latest.
  std::atomic<int> pastes = 0;
  std::atomic<std::chrono::steady_clock::time_point> pasted_at;

 private:
  // The application pastes on the delivery's thread while a test reads the text.
  mutable std::recursive_mutex field_mutex_;
};

class SimDelivery : public ::testing::Test, public SimPastingEditor {
 protected:
  SimDelivery() {
    platform::install_keyboard_platform(keyboard);
    clipboard->write_external({{{"public.html", "<b>user</b>"}, {std::string(platform::kPlainTextType), "user"}}});
    user_items = clipboard->items();
    edit(u"hello world", 5, 0);
  }
  ~SimDelivery() override { platform::install_keyboard_platform(nullptr); }

  // A caller's guard that counts its evaluations and answers `answers[n]` (true past the end).
  Guard counting_guard(std::vector<bool> answers = {}) {
    return [this, answers = std::move(answers)] {
      auto n = guard_calls++;
      return n < answers.size() ? answers[n] : true;
    };
  }
  std::optional<std::string> label(std::string_view name) const { return record->label_value(name); }

  std::shared_ptr<platform::sim::SimKeyboard> keyboard = std::make_shared<platform::sim::SimKeyboard>();
  std::shared_ptr<parlino::test::RecordingSessionMetrics> record =
      std::make_shared<parlino::test::RecordingSessionMetrics>();
  Metrics metrics{diagnostics::SharedSessionMetrics(record)};
  std::vector<ClipboardItem> user_items;
  std::size_t guard_calls = 0;
};

}  // namespace parlino::delivery::test
