/*
 * Shows a native file panel and turns its callback into something a coroutine can await. The
 * options are checked first, then a closure is queued on the main thread, and a one-shot channel
 * carries the single answer back. The sender moves from the closure into the panel's callback, so
 * whichever of them finishes the request also sends the answer.
 */
#include "diagnostic_export/native_dialogs.h"

#include <cctype>

#include "core/channel.h"
#include "platform/file_dialog.h"

namespace parlino::diagnostic_export::native_dialogs {
namespace {

using Choice = Result<std::optional<std::string>>;

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

Result<void> check_options(const FileDialogOptions& options) {
  bool valid = !has_nul(options.title) && !has_nul(options.filter_name) &&
               !(options.default_file_name && has_nul(*options.default_file_name)) &&
               !options.allowed_extensions.empty();
  // The range test comes before isalnum(), which would otherwise depend on the locale for bytes
  // above 0x7F. "zip" passes; ".zip" fails because of its dot.
  for (const auto& extension : options.allowed_extensions) {
    valid = valid && !extension.empty();
    for (unsigned char c : extension) valid = valid && c < 0x80 && std::isalnum(c);
  }
  if (!valid) return fail(kInvalidOptions);
  return {};
}

rt::Task<Result<std::optional<std::filesystem::path>>> select_file(shell::Window parent, FileDialogOptions options) {
  if (auto checked = check_options(options); !checked) co_return std::unexpected(std::move(checked.error()));
  auto [sender, receiver] = rt::oneshot<Choice>();
  platform::FileDialogRequest request{options.title, options.filter_name, options.default_file_name,
                                      options.allowed_extensions, 0};
  auto show = [parent, request = std::move(request), sender = std::move(sender)]() mutable {
    auto visible = parent.is_visible();
    if (!visible) {
      sender.send(fail("file dialog parent is unavailable"));
      return;
    }
    if (!*visible) {
      sender.send(fail("file dialog parent is not visible"));
      return;
    }
    // Without a native id the request keeps parent_id 0.
    if (auto id = parent.native_id()) request.parent_id = *id;
    platform::file_dialog()->show(request, [sender = std::move(sender)](Choice choice) mutable {
      sender.send(std::move(choice));
    });
  };
  if (!parent.queue_on_main(std::move(show))) co_return fail("could not start the native file dialog");
  auto answer = co_await receiver.recv();
  // Three layers are opened in turn: the channel (no answer arrived), the result (the panel
  // failed) and the choice (empty means cancelled).
  if (!answer) co_return fail("native file dialog ended without a response");
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  if (!**answer) co_return std::optional<std::filesystem::path>();
  std::filesystem::path chosen(***answer);
  if (!chosen.is_absolute() || !chosen.has_filename()) co_return fail("native file chooser returned an invalid local path");
  co_return std::optional<std::filesystem::path>(std::move(chosen));
}

}  // namespace parlino::diagnostic_export::native_dialogs
