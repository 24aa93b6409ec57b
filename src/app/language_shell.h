// The desktop shell as the interface-language switch sees it.
#pragma once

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

}  // namespace parlino::app
