/*
 * Runs the engine just long enough to learn whether the backend came up; a failed start returns
 * its own error at once.
 */
#include "keyboard/probe.h"

#include "core/log.h"
#include "core/runtime.h"
#include "keyboard/engine.h"

namespace parlino::keyboard {

rt::Task<Result<void>> probe_keyboard() {
  auto engine = KeyboardEngine::start();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  co_await rt::sleep(std::chrono::milliseconds(250));
  auto [active, reason] = KeyboardEngine::global_status();
  Result<void> result;
  if (active)
    log::info("parlino", "global voice shortcut backend install/uninstall probe passed");
  else
    result = fail(std::string(kProbeFailedPrefix) + reason.value_or("backend is unavailable"));
  (*engine)->events().close();
  // The status was read above, while the engine still ran; its event queue closes before it is
  // destroyed.
  engine->reset();
  co_return result;
}

}  // namespace parlino::keyboard
