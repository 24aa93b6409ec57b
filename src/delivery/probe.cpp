/*
 * Polls the focused target until it is a typable document in a listed editor, then delivers a
 * fixed text and fails unless automatic insertion was the method used. A failed capture or another
 * application in focus just leads to the next poll, until the time runs out.
 */
#include "delivery/probe.h"

#include <array>
#include <chrono>
#include <thread>

#include "context/capture.h"
#include "context/editor.h"
#include "core/log.h"
#include "core/text.h"
#include "delivery/delivery.h"

namespace parlino::delivery {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 8> kEditors = {"gedit", "gnome-text-editor", "mousepad", "pluma",
                                                      "xed",   "kwrite",            "kate",     "featherpad"};

}  // namespace

const std::string_view kProbeText =
    "你好 Hello 123，标点测试：，。！？；：\n"
    "第二行 emoji：😊；中英混合 Parlino 2026。\n"
    "长文本：这是一段超过一百个字符的中文测试文字，用于确认 Windows 直接输入策略在较长文本中不会丢字、不会重复、"
    "不会破坏数字、英文、中文标点、换行和表情符号，并且始终只向重新确认过的安全记事本编辑区域投递一次。";

bool probe_editor(std::string_view executable_path) {
  // Only the part after the last slash is compared, and as a whole: "/usr/bin/Kate" matches
  // "kate", but "kate-beta" does not.
  auto slash = executable_path.rfind('/');
  auto file = slash == std::string_view::npos ? executable_path : executable_path.substr(slash + 1);
  for (auto editor : kEditors)
    if (text::equals_ignoring_ascii_case(file, editor)) return true;
  return false;
}

Result<void> probe_delivery() {
  log::info("parlino", "delivery probe is waiting up to 30 seconds for an empty focused Notepad document");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  context::ContextEngine engine;
  for (;;) {
    auto target = engine.capture();
    if (target && target->typable && probe_editor(target->executable_path)) {
      // Every path from here leaves the function, so a failed delivery is not repeated and the
      // text cannot be inserted twice by this loop.
      auto delivered = PARLINO_TRY(deliver(*target, kProbeText));
      if (delivered.method != DeliveryMethod::AutoInsert)
        return fail("delivery probe did not use the safe auto-insert path");
      log::info("parlino", "Notepad direct insertion request completed; verify document content",
                {{"method", std::string(name(delivered.method))},
                 {"expected_chars", static_cast<std::int64_t>(context::char_count(kProbeText))}});
      return {};
    }
    // Tested after the capture, so at least one attempt is made.
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("delivery probe timed out waiting for a focused editable Notepad document");
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace parlino::delivery
