#include "platform/linux/desktop_app_names.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <set>
#include <string_view>

#include "platform/installed.h"

namespace parlino::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEntries = 10'000;
constexpr std::uintmax_t kMaxEntryBytes = 256 * 1024;
constexpr const char* kGroup = "Desktop Entry";

Installed<ApplicationNames>& installed_names() {
  static Installed<ApplicationNames> names(
      []() -> std::shared_ptr<ApplicationNames> { return std::make_shared<linux_desktop::DesktopAppNames>(); });
  return names;
}

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::move(fallback);
}

using linux_desktop::DesktopAppNames;

// A field code of an Exec value (%f, %U ...): the launcher's files or URLs, not the entry's own.
bool field_code(std::string_view word) { return word.size() == 2 && word[0] == '%'; }

// What an Exec value starts: the program's paths (as found on PATH, and with symbolic links
// resolved) and how much the rest of the value says about what it opens; its first operand, when
// that is an existing file, canonical, and what follows it.
struct Launch {
  std::string name;  // the program's file name
  std::vector<std::string> paths;
  DesktopAppNames::Arguments arguments = DesktopAppNames::Arguments::None;
  std::string operand;
  DesktopAppNames::Arguments after_operand = DesktopAppNames::Arguments::None;
};

std::string canonical_file(const std::string& word) {
  if (!word.starts_with('/')) return {};
  std::error_code ec;
  if (!fs::is_regular_file(word, ec)) return {};
  const fs::path canonical = fs::canonical(word, ec);
  return ec ? std::string() : canonical.string();
}

// The program is the first word after an `env` and its assignments. None for a value that does
// not parse or names no program.
std::optional<Launch> launch_of(const char* exec) {
  gint argc = 0;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec, &argc, &argv, nullptr)) return std::nullopt;
  std::string program;
  Launch launch;
  bool past_operand = false;
  const bool env = argc > 0 && argv[0] == std::string_view("env");
  for (gint i = env ? 1 : 0; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (program.empty()) {
      if (env && word.find('=') != std::string_view::npos) continue;
      program = word;
      continue;
    }
    if (field_code(word)) continue;
    const auto kind =
        word.starts_with('-') ? DesktopAppNames::Arguments::Options : DesktopAppNames::Arguments::Operands;
    launch.arguments = std::max(launch.arguments, kind);
    if (past_operand) {
      launch.after_operand = std::max(launch.after_operand, kind);
    } else if (kind == DesktopAppNames::Arguments::Operands) {
      past_operand = true;
      launch.operand = canonical_file(std::string(word));  // a script, file or address of its own
    }
  }
  g_strfreev(argv);
  if (program.empty()) return std::nullopt;
  launch.name = fs::path(program).filename().string();
  if (!program.starts_with('/')) {
    gchar* found = g_find_program_in_path(program.c_str());
    if (!found) return std::nullopt;
    program = found;
    g_free(found);
  }
  launch.paths.push_back(program);
  std::error_code ec;
  const fs::path canonical = fs::canonical(program, ec);
  if (!ec && canonical != program) launch.paths.push_back(canonical.string());
  return launch;
}

std::string folded(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Name and Name[locale] of a loaded entry.
std::vector<std::pair<std::string, std::string>> names_of(GKeyFile* file) {
  std::vector<std::pair<std::string, std::string>> names;
  gchar** keys = g_key_file_get_keys(file, kGroup, nullptr, nullptr);
  for (gchar** key = keys; key && *key; ++key) {
    const std::string_view k = *key;
    std::string locale;  // empty for the untranslated Name
    if (k.starts_with("Name[") && k.ends_with(']'))
      locale = k.substr(5, k.size() - 6);
    else if (k != "Name")
      continue;
    gchar* value = g_key_file_get_string(file, kGroup, *key, nullptr);
    if (value && *value && g_utf8_validate(value, -1, nullptr)) names.emplace_back(std::move(locale), value);
    g_free(value);
  }
  g_strfreev(keys);
  return names;
}

bool flag(GKeyFile* file, const char* key) { return g_key_file_get_boolean(file, kGroup, key, nullptr); }

}  // namespace

std::shared_ptr<ApplicationNames> application_names() { return installed_names().get(); }
void install_application_names(std::shared_ptr<ApplicationNames> names) { installed_names().install(std::move(names)); }

namespace linux_desktop {

std::vector<fs::path> xdg_application_folders() {
  std::vector<fs::path> folders;
  const std::string home = env_or("HOME", "");
  const std::string data_home = env_or("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share");
  if (data_home.starts_with('/')) folders.push_back(fs::path(data_home) / "applications");
  const std::string dirs = env_or("XDG_DATA_DIRS", "/usr/local/share/:/usr/share/");
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, end - start);
    if (dir.starts_with('/')) folders.push_back(fs::path(dir) / "applications");
    start = end + 1;
  }
  return folders;
}

DesktopAppNames::DesktopAppNames(std::optional<std::vector<fs::path>> folders) : folders_(std::move(folders)) {}

void DesktopAppNames::rebuild() {
  for (Index* index : {&by_id_, &by_folded_id_, &by_wm_class_, &by_exec_name_, &by_program_, &by_script_})
    index->clear();
  std::set<std::string> seen_ids;  // an entry shadows those of the same id in later folders
  std::size_t read = 0;
  for (const fs::path& folder : folders_ ? *folders_ : xdg_application_folders()) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".desktop" && it->is_regular_file(ec)) files.push_back(it->path());
    }
    std::ranges::sort(files);
    for (const fs::path& path : files) {
      if (read == kMaxEntries) return;
      std::string id = path.lexically_relative(folder).string();
      std::ranges::replace(id, '/', '-');
      if (!seen_ids.insert(id).second) continue;
      std::error_code size_ec;
      if (fs::file_size(path, size_ec) > kMaxEntryBytes || size_ec) continue;
      ++read;
      GKeyFile* file = g_key_file_new();
      if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_TRANSLATIONS, nullptr)) {
        gchar* type = g_key_file_get_string(file, kGroup, "Type", nullptr);
        gchar* exec = g_key_file_get_string(file, kGroup, "Exec", nullptr);
        gchar* wm_class = g_key_file_get_string(file, kGroup, "StartupWMClass", nullptr);
        // An entry run in a terminal names the terminal's window, not one of its program's own.
        const bool shown = type && std::string_view(type) == "Application" && exec && !flag(file, "Hidden") &&
                           !flag(file, "NoDisplay") && !flag(file, "Terminal");
        auto names = shown ? names_of(file) : Names{};
        if (!names.empty()) {
          by_id_[id].push_back({names});
          by_folded_id_[folded(std::string_view(id).substr(0, id.size() - 8))].push_back({names});  // ".desktop"
          if (wm_class && *wm_class) by_wm_class_[wm_class].push_back({names});
          if (auto launch = launch_of(exec)) {
            if (launch->arguments != Arguments::Operands) {
              by_exec_name_[folded(launch->name)].push_back({names, launch->arguments});
              for (const std::string& program : launch->paths)
                by_program_[program].push_back({names, launch->arguments});
            } else if (!launch->operand.empty() && launch->after_operand != Arguments::Operands) {
              for (const std::string& program : launch->paths)
                by_script_[program + "\n" + launch->operand].push_back({names, launch->after_operand});
            }
          }
        }
        g_free(type);
        g_free(exec);
        g_free(wm_class);
      }
      g_key_file_free(file);
    }
  }
}

std::optional<std::string> DesktopAppNames::display_name(const ApplicationIdentity& application,
                                                         std::string_view language) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (!built_at_ || now - *built_at_ >= kIndexLifetime) {
    rebuild();
    built_at_ = now;
  }
  const Names* names = lookup(application);
  if (!names) return std::nullopt;
  // "de-DE" looks for Name[de_DE], then Name[de], then Name.
  std::string full(language);
  std::ranges::replace(full, '-', '_');
  const std::string bare = full.substr(0, full.find('_'));
  for (const std::string& wanted : {full, bare, std::string()}) {
    for (const auto& [locale, value] : *names)
      if (locale == wanted) return value;
  }
  return std::nullopt;
}

const DesktopAppNames::Names* DesktopAppNames::lookup(const ApplicationIdentity& application) const {
  const std::initializer_list<Arguments> kAny{Arguments::None};
  const std::string* window[] = {&application.window_instance, &application.window_class};
  if (!application.application_id.empty())
    if (auto* names = chosen(by_id_, application.application_id + ".desktop", kAny)) return names;
  for (const std::string* name : window)
    if (!name->empty())
      if (auto* names = chosen(by_wm_class_, *name, kAny)) return names;
  for (const std::string* name : window)
    if (!name->empty())
      if (auto* names = chosen(by_folded_id_, folded(*name), kAny)) return names;
  // The entries that start the program with nothing of their own; only without one, those with
  // options.
  const std::initializer_list<Arguments> kRanks{Arguments::None, Arguments::Options};
  for (const std::string* name : window)
    if (!name->empty())
      if (auto* names = chosen(by_exec_name_, folded(*name), kRanks)) return names;
  if (application.script.empty()) return chosen(by_program_, application.executable, kRanks);
  if (auto* names = chosen(by_script_, application.executable + "\n" + application.script, kRanks)) return names;
  return chosen(by_program_, application.script, kRanks);
}

const DesktopAppNames::Names* DesktopAppNames::chosen(const Index& index, std::string_view key,
                                                      std::initializer_list<Arguments> ranks) {
  const auto it = index.find(key);
  if (it == index.end()) return nullptr;
  for (const Arguments rank : ranks) {
    const Names* found = nullptr;
    for (const Candidate& c : it->second) {
      if (c.arguments != rank) continue;
      if (found && *found != c.names) return nullptr;
      found = &c.names;
    }
    if (found) return found;
  }
  return nullptr;
}

}  // namespace linux_desktop
}  // namespace parlino::platform
