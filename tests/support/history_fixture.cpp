#include "support/history_fixture.h"

#include <algorithm>

#include <fmt/format.h>

#include "history/settings.h"
#include "platform_paths.h"

namespace parlino::test {
namespace {

constexpr std::string_view kCatalogue[] = {"en", "fr", "de", "ja", "zh-Hans", "pt-BR"};

bool is_key(std::string_view key) {
  return !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

Result<std::string> normalize(std::string_view text) {
  std::size_t keys = 0;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('+', start);
    if (!is_key(text.substr(start, end == std::string_view::npos ? end : end - start)))
      return fail(fmt::format("unknown shortcut key in \"{}\"", text));
    ++keys;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (keys > 3) return fail("a shortcut has at most three keys");
  return std::string(text);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

}  // namespace

history::external::Services fake_history_services(CleanupContextCalls* calls) {
  history::external::Services s;
  s.normalize_voice_hotkey = normalize;
  s.validate_hotkeys = [](std::string_view voice, std::string_view assistant,
                          std::string_view translation) -> Result<void> {
    if (voice.empty()) return fail("a voice shortcut is required");
    if (assistant.empty()) return fail("an Assistant shortcut is required");
    PARLINO_TRY(normalize(voice));
    PARLINO_TRY(normalize(assistant));
    if (!translation.empty()) PARLINO_TRY(normalize(translation));
    if (voice == assistant) return fail("voice and Assistant shortcuts conflict");
    if (voice == translation) return fail("voice and translation shortcuts conflict");
    if (assistant == translation) return fail("Assistant and translation shortcuts conflict");
    return {};
  };
  s.normalize_target_language = [](std::string_view text) -> std::optional<std::string> {
    auto trimmed = text;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    for (auto code : kCatalogue)
      if (!trimmed.empty() && equal_ignoring_ascii_case(code, trimmed)) return std::string(code);
    return std::nullopt;
  };
  if (calls != nullptr) {
    s.configure_cleanup_context = [calls](bool enabled) { calls->configured.push_back(enabled); };
    s.invalidate_cleanup_context_recordings = [calls](std::span<const std::string> ids) {
      calls->invalidated.emplace_back(ids.begin(), ids.end());
    };
  }
  return s;
}

HistoryTest::HistoryTest() {
  env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
  history::external::install(fake_history_services(&cleanup_calls));
}

HistoryTest::~HistoryTest() { history::external::install({}); }

std::filesystem::path HistoryTest::data_dir() const {
  auto dir = platform_paths::create_app_directory("parlino", platform_paths::AppDirectoryKind::Data);
  EXPECT_TRUE(dir.has_value()) << dir.error().report();
  return dir.value_or(std::filesystem::path());
}

history::HistoryStore HistoryTest::open_store() {
  auto store = history::HistoryStore::open("parlino");
  if (!store) {
    ADD_FAILURE() << store.error().report();
    std::abort();
  }
  return std::move(*store);
}

sqlite::Connection HistoryTest::connect(const history::HistoryStore& store) {
  auto connection = store.connect();
  if (!connection) {
    ADD_FAILURE() << connection.error().report();
    std::abort();
  }
  return std::move(*connection);
}

void HistoryTest::exec(const history::HistoryStore& store, std::string_view sql) {
  auto connection = connect(store);
  auto done = connection.execute(sql);
  ASSERT_TRUE(done.has_value()) << done.error().report() << "\n" << sql;
}

std::optional<std::string> HistoryTest::setting(const history::HistoryStore& store, std::string_view key) {
  auto connection = connect(store);
  auto value = history::get_setting(connection, key);
  EXPECT_TRUE(value.has_value()) << value.error().report();
  return value.value_or(std::nullopt);
}

}  // namespace parlino::test
