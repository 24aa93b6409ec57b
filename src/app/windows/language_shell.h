// The desktop shell as the interface-language switch sees it.
#pragma once

#include "history/store.h"
#include "locale/language_switch.h"
#include "shell/shell.h"

namespace parlino::app {

// Window work is queued to the main thread without waiting, so `locale::apply` may run on any thread.
class AppLanguageShell final : public locale::LanguageShell {
 public:
  explicit AppLanguageShell(shell::App app) : app_(std::move(app)) {}

  std::vector<std::string> web_view_windows() override;
  [[nodiscard]] Result<void> set_window_title(std::string_view label, std::string_view title) override;
  [[nodiscard]] Result<void> evaluate_script(std::string_view label, std::string_view script) override;
  [[nodiscard]] Result<void> emit_to_all_pages(std::string_view event, std::string_view payload_json) override;

 private:
  shell::App app_;
};

// The stored interface-language preference; none stored, or one no longer understood, is the
// system's.
[[nodiscard]] Result<locale::UiLanguagePreference> stored_language_preference(const history::HistoryStore& store);

// The "interface-language" plug-in's script source for new web views, reading the stored
// preference each time.
std::function<std::string()> language_plugin_script(history::HistoryStore store);

}  // namespace parlino::app
