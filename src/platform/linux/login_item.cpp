#include "platform/linux/login_item.h"

#include <cerrno>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/linux/desktop_entry.h"
#include "platform/paths.h"

namespace parlino::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnsafeProductId = "the product id cannot name an autostart entry: ";
constexpr std::string_view kRemoveFailed = "could not remove {}";

// The answer of a login item is one text, so the whole chain goes into it.
Error as_one_text(const Error& error) {
  std::string text;
  for (const ErrorLink& link : error.links()) {
    if (!text.empty()) text += ": ";
    text += link.text();
  }
  return Error(std::move(text));
}

}  // namespace

XdgAutostartItem::XdgAutostartItem(std::string product_id, std::string display_name, fs::path executable)
    : product_id_(std::move(product_id)), display_name_(std::move(display_name)), executable_(std::move(executable)) {}

Result<bool> XdgAutostartItem::set_enabled(bool enabled) {
  auto result = apply(enabled);
  if (!result) return fail(as_one_text(result.error()));
  return result;
}

Result<std::filesystem::path> XdgAutostartItem::entry_path() const {
  if (!platform::paths::is_safe_product_id(product_id_))
    return fail(fmt::format("{}{}", kUnsafeProductId, product_id_));
  return PARLINO_TRY(
             platform::paths::desktop_integration_directory(product_id_, platform::paths::AppDirectoryKind::Config)) /
         "autostart" / fmt::format("{}.desktop", product_id_);
}

std::string XdgAutostartItem::entry_text() const {
  return fmt::format("[Desktop Entry]\n"
                     "Type=Application\n"
                     "Name={}\n"
                     "Exec={} {}\n"
                     "X-GNOME-Autostart-enabled=true\n"
                     "NoDisplay=false\n",
                     string_value(display_name_), exec_argument(executable_.string()), kLoginLaunchArgument);
}

Result<bool> XdgAutostartItem::apply(bool enabled) const {
  const fs::path path = PARLINO_TRY(entry_path());
  if (!enabled) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(os_error(errno).context(fmt::format(fmt::runtime(kRemoveFailed), path.string())));
    return false;
  }
  PARLINO_TRY(write_entry(path, entry_text()));
  return true;
}

Result<int> XdgAutostartItem::status() const {
  auto path = entry_path();
  if (!path) return fail(as_one_text(path.error()));
  std::ifstream in(*path, std::ios::binary);
  if (!in) return 0;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text == entry_text() ? 1 : 0;
}

}  // namespace parlino::platform::linux_desktop
