/*
 * Drives run() to two points where start-up stops with an error, then checks the fixed values
 * build_context() supplies. The run() cases use the fixture's data directory, so what is or is not
 * on disk shows how far start-up came.
 */
#include <gtest/gtest.h>

#include "app/run.h"
#include "history/store.h"
#include "locale/locale.h"
#include "platform/sim/native_dialogs.h"
#include "support/history_fixture.h"

namespace parlino::app {
namespace {

class RunTest : public parlino::test::HistoryTest {
 protected:
  static config::BrandConfig brand() {
    config::BrandConfig b;
    b.display_name = "Parlino";
    b.product_id = "parlino";
    return b;
  }
};

TEST_F(RunTest, UpdateHealthIsRefusedBeforeAnythingOpens) {
  // The third argument alone causes the refusal; the next test passes nothing there and gets as
  // far as the database.
  auto result = run(config::AppConfig{}, brand(), std::string(64, 'a'), build_context());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kUpdateHealthUnavailable);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "history.db")) << "the database was not opened";
}

TEST_F(RunTest, DatabaseOfANewerVersionStopsStartUpWithTheSystemLanguage) {
  {
    // The inner scope closes this store before run() opens the same database with its raised
    // version.
    auto store = open_store();
    exec(store, "PRAGMA user_version = 2");
  }
  auto dialogs = std::make_shared<platform::sim::SimNativeDialogs>();
  platform::install_native_dialogs(dialogs);
  auto result = run(config::AppConfig{}, brand(), std::nullopt, build_context());
  // Removed before the first assertion, so a failing one cannot leave the simulated dialogs
  // installed for later tests.
  platform::install_native_dialogs(nullptr);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().find<history::FutureHistorySchema>());
  EXPECT_TRUE(locale::current_preference().is_system());
  ASSERT_EQ(dialogs->alerts().size(), 1u) << "the update-required alert, before start-up ends";
  EXPECT_EQ(dialogs->alerts()[0].first, "Parlino \u2014 Update required");
}

TEST(Context, MainWindowIsTheOnlyConfiguredWindow) {
  const AppContext context = build_context();
  ASSERT_EQ(context.windows.size(), 1u);
  const auto& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "/index.html");
  EXPECT_EQ(main.size, (shell::Size{1200, 800}));
  EXPECT_EQ(main.min_size, (shell::Size{900, 640}));
  EXPECT_TRUE(main.center);
  EXPECT_FALSE(main.decorations);
  EXPECT_EQ(context.deep_link_schemes, std::vector<std::string>{"parlino"});
  EXPECT_EQ(context.assets, &assets::web_assets());
}

TEST(Context, PackageAndWindowIcon) {
  const AppContext context = build_context();
  EXPECT_EQ(context.package.name, "Parlino");
  EXPECT_EQ(context.package.version, "0.1.20");
  EXPECT_EQ(context.package.package_name, "parlino-client");
  const auto icon = context.window_icon;
  // 32 by 32 pixels of four bytes each make 4096. Pixel (16, 30) starts at (30 * 32 + 16) * 4 =
  // 3904, and its alpha is byte 3907.
  ASSERT_EQ(icon.size(), 4096u);
  auto pixel = [&](int x, int y) { return &icon[std::size_t((y * 32 + x) * 4)]; };
  EXPECT_EQ(pixel(0, 0)[3], 0) << "rounded corners are transparent";
  EXPECT_EQ(pixel(16, 30)[3], 255);
  int dark = 0, light = 0;
  for (std::size_t i = 0; i < icon.size(); i += 4) {
    // Partly transparent edge pixels are left out. The rest are sorted by their first channel:
    // above 192 is light, and anything else, middle tones included, is dark.
    if (icon[i + 3] != 255) continue;
    (icon[i] < 64 ? dark : icon[i] > 192 ? light : dark) += 1;
  }
  EXPECT_GT(dark, 60) << "the mark is drawn";
  EXPECT_GT(light, 300) << "on a white square";
}

}  // namespace
}  // namespace parlino::app
