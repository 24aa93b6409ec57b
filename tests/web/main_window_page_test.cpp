// The main window's page in WebKitGTK under the suite's private X server, at the window's minimum
// size, with a stand-in for the native commands it reads at start (offline with the session kept, so
// the connection notice shows). Every sidebar view and settings tab is opened in English, German,
// Chinese and Arabic, light and dark, and the window is grabbed from the X server, one picture per
// view (<build>/web-screenshots/gtk-*.png). The page's state is read through a probe command.
#include <cairo.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/context.h"
#include "assets/asset_table.h"
#include "shell/gtk/gtk_shell.h"
#include "support/gtk_display.h"
#include "support/x11_client.h"

namespace parlino::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kBound = std::chrono::milliseconds(60s);  // a cold WebKit start under load takes seconds
constexpr const char* kProbe = "page_probe";
const std::vector<std::string> kViews = {"dashboard-home", "history-demo", "personalize", "snippets", "style"};
const std::vector<std::string> kTabs = {"account", "general", "voice", "appearance", "permissions", "help", "about"};

// Writes the grab as a PNG.
bool write_png(const parlino::test::Screenshot& shot, const fs::path& path) {
  std::vector<std::uint32_t> argb(shot.pixels.size());
  for (std::size_t i = 0; i < argb.size(); ++i) argb[i] = 0xFF000000u | shot.pixels[i];
  cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(argb.data()),
                                                                 CAIRO_FORMAT_ARGB32, shot.width, shot.height,
                                                                 shot.width * 4);
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

class MainWindowPage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& display = parlino::test::gtk_test_display();
    if (!display.xvfb) GTEST_SKIP() << "no X server for the page test: " << display.why_not;
    display_ = display.xvfb->display();
    const AppContext context = build_context(assets::web_assets());
    shell::ShellConfig config;
    config.assets = &assets::web_assets();
    config.content_security_policy = context.content_security_policy;
    for (auto window : context.windows) {
      if (window.label != "main") continue;
      window.size = *window.min_size;  // the smallest the window gets: 900 × 640
      window.center = true;
      config.windows.push_back(window);
      title_ = window.title;
    }
    ASSERT_EQ(config.windows.size(), 1u);
    shell::Handlers handlers;
    handlers.invoke = [this](shell::Invocation& inv) {
      if (auto value = answer(inv.command, inv.args))
        inv.responder.resolve(std::move(*value));
      else
        inv.responder.reject({{"id", "native.app.action_failed"}, {"values", Json::object()}});
      return true;
    };
    auto created = shell::GtkShell::create(std::move(config), std::move(handlers));
    ASSERT_TRUE(created) << created.error().report();
    shell_ = std::move(*created);
    ASSERT_TRUE(shell_->start());
    shots_ = fs::path(PARLINO_TEST_BINARY_DIR) / "web-screenshots";
    fs::create_directories(shots_);
  }

  // The stand-in's answers; a command it does not know fails as an unavailable action.
  std::optional<Json> answer(const std::string& command, const Json& args) {
    if (command == kProbe) {
      probes_[args.value("id", 0)] = args.value("state", Json());
      return Json(nullptr);
    }
    if (command == "ui_language_state") return Json{{"preference", locale_}, {"resolvedLocale", locale_}, {"revision", revision_}};
    if (command == "ui_theme_state") return Json{{"preference", scheme_}, {"resolved", scheme_}, {"palette", "neutral"}};
    if (command == "auth_state")
      return Json{{"authenticated", false},
              {"offline", true},
              {"local_session_available", true},
              {"error", {{"id", "native.auth.networkError"}, {"values", Json::object()}}}};
    if (command == "ui_state")
      return Json{{"settings", Json::object()}, {"settings_revision", 1},  {"settings_applied", true},
              {"history", Json::array()},   {"app_version", "0.1.20"}, {"build_id", "4c2ac16e.812"}};
    if (command == "set_main_decorations") return Json(nullptr);
    return std::nullopt;
  }

  // Runs `expression` in the page and returns its value, read through the probe command (null when
  // no answer came within `bound`, as when the page was navigating meanwhile).
  Json probe(const std::string& expression, std::chrono::milliseconds bound = kBound) {
    const int id = ++probe_id_;  // an answer that comes late belongs to its own probe only
    auto window = shell_->app().window("main");
    EXPECT_TRUE(window && window->eval(fmt::format(
                              "Promise.resolve().then(() => ({0})).then((state) => window.__PARLINO__.invoke('{1}', {{id: {2}, state}}),"
                              " (e) => window.__PARLINO__.invoke('{1}', {{id: {2}, state: {{error: String(e)}}}}));",
                              expression, kProbe, id)));
    (void)shell_->run_until([&] { return probes_.contains(id); }, bound);
    return probes_.contains(id) ? probes_[id] : Json();
  }
  bool probe_until(const std::string& expression) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (probe(expression, 5000ms) == true) return true;
      (void)shell_->run_until([] { return false; }, 50ms);
    }
    return false;
  }
  // Lets the page draw what it shows now, then grabs the window.
  void picture(const std::string& name) {
    ASSERT_TRUE(probe_until("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(document.getAnimations().length === 0))))"));
    const auto shot = parlino::test::grab_window(display_, title_);
    ASSERT_TRUE(shot) << "the main window could not be grabbed";
    EXPECT_TRUE(write_png(*shot, shots_ / fmt::format("gtk-{}-{}-{}.png", locale_, scheme_, name))) << name;
  }

  void open(const std::string& locale, const std::string& scheme) {
    locale_ = locale;
    scheme_ = scheme;
    ++revision_;
    auto window = shell_->app().window("main");
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->eval(fmt::format("localStorage.setItem('parlino-appearance', '{}'); location.reload();", scheme)));
    ASSERT_TRUE(probe_until(fmt::format(
        "document.readyState === 'complete' && document.documentElement.lang === '{}' &&"
        " document.documentElement.getAttribute('data-theme') === '{}' && !document.documentElement.hasAttribute('data-language-loading') &&"
        " document.body.getAttribute('data-auth-gate') === 'unlocked' && !document.getElementById('auth-connection-notice').hidden &&"
        " (document.querySelector('[data-app-version]')?.textContent ?? '').includes('0.1.20')",
        locale, scheme)))
        << locale << " " << scheme << " "
        << probe("({lang: document.documentElement.lang, theme: document.documentElement.getAttribute('data-theme'),"
                 " loading: document.documentElement.hasAttribute('data-language-loading'), gate: document.body.getAttribute('data-auth-gate'),"
                 " notice: !document.getElementById('auth-connection-notice').hidden, version: document.querySelector('[data-app-version]')?.textContent})")
               .dump();
  }

  void every_view_and_tab(const std::string& locale) {
    for (const std::string scheme : {"light", "dark"}) {
      SCOPED_TRACE(locale + " " + scheme);
      open(locale, scheme);
      const Json layout = probe(
          "({dir: document.dir, sidebarRight: document.querySelector('.sidebar').getBoundingClientRect().left >"
          " document.querySelector('.workspace').getBoundingClientRect().left})");
      ASSERT_TRUE(layout.is_object()) << layout.dump();
      EXPECT_EQ(layout["dir"], locale == "ar-SA" ? "rtl" : "ltr");
      EXPECT_EQ(layout["sidebarRight"], locale == "ar-SA");
      for (const auto& view : kViews) {
        SCOPED_TRACE(view);
        ASSERT_TRUE(probe_until(fmt::format(
            "(document.querySelector('.sidebar .nav-item[data-view=\"{0}\"]').click(),"
            " document.body.getAttribute('data-view') === '{0}' && document.querySelector('.view.active .view-header h1').textContent.trim() !== '')",
            view)));
        picture(view);
      }
      ASSERT_TRUE(probe_until("(document.getElementById('sidebar-settings-button').click(), document.body.classList.contains('settings-open'))"));
      for (const auto& tab : kTabs) {
        SCOPED_TRACE(tab);
        ASSERT_TRUE(probe_until(fmt::format(
            "(document.querySelector('[data-preview-settings-tab=\"{0}\"]').click(),"
            " document.getElementById('modern-settings-panel').getAttribute('data-preview-tab') === '{0}' &&"
            " document.querySelector('.modern-settings-page[data-modern-settings-panel=\"{0}\"]').textContent.trim() !== '')",
            tab)));
        picture("settings-" + tab);
      }
      // One click: the panel's exit motion runs after it, and a click during that motion would start the
      // close over again, as the page's inert overlay keeps a person from doing.
      ASSERT_EQ(probe("(document.getElementById('preview-settings-close').click(), true)"), true);
      ASSERT_TRUE(probe_until("!document.body.classList.contains('settings-open')"));
    }
  }

  std::unique_ptr<shell::GtkShell> shell_;
  std::string display_, title_;
  fs::path shots_;
  std::string locale_ = "en-US", scheme_ = "light";
  int revision_ = 0;
  int probe_id_ = 0;
  std::map<int, Json> probes_;
};

TEST_F(MainWindowPage, EnglishEveryViewAndTab) { every_view_and_tab("en-US"); }
TEST_F(MainWindowPage, GermanEveryViewAndTab) { every_view_and_tab("de-DE"); }
TEST_F(MainWindowPage, ChineseEveryViewAndTab) { every_view_and_tab("zh-CN"); }
TEST_F(MainWindowPage, ArabicEveryViewAndTabRightToLeft) { every_view_and_tab("ar-SA"); }

// A Chinese heading asks for weight 600 of the Chinese face, which ships as its Regular cut declared
// for 400 only, so the engine draws it emboldened: the heading's text takes more ink than the same
// text at 400.
TEST_F(MainWindowPage, AChineseHeadingIsDrawnBold) {
  open("zh-CN", "light");
  const Json heading = probe(R"js((async () => {
    const h1 = document.querySelector('.view.active .view-header h1');
    const style = getComputedStyle(h1);
    await document.fonts.ready;
    const faces = [...document.fonts].filter((f) => f.family.replaceAll('"', '') === 'Noto Sans SC' && f.status === 'loaded').map((f) => (f.weight === 'normal' ? '400' : f.weight)).filter((w, i, all) => all.indexOf(w) === i);
    const ink = (weight) => {
      const canvas = document.createElement('canvas');
      canvas.width = 400;
      canvas.height = 80;
      const g = canvas.getContext('2d');
      g.font = `${weight} ${style.fontSize} ${style.fontFamily}`;
      g.fillText(h1.textContent, 4, 60);
      const data = g.getImageData(0, 0, canvas.width, canvas.height).data;
      let sum = 0;
      for (let i = 3; i < data.length; i += 4) sum += data[i];
      return sum;
    };
    return { text: h1.textContent, weight: style.fontWeight, faces, regular: ink(400), bold: ink(style.fontWeight) };
  })())js");
  ASSERT_TRUE(heading.is_object()) << heading.dump();
  EXPECT_EQ(heading["text"], "首页");
  EXPECT_GE(std::stoi(heading["weight"].get<std::string>()), 600) << heading.dump();
  EXPECT_EQ(heading["faces"], Json::array({"400"})) << "the Chinese faces in use are the ones declared for 400";
  EXPECT_GT(heading["bold"].get<double>(), heading["regular"].get<double>() * 1.15) << heading.dump();
}

}  // namespace
}  // namespace parlino::app
