// The main window of the real application on a private desktop: Xvfb, a private session bus with
// the accessibility bus and an unlocked gnome-keyring, a test data root with seeded settings and
// the loopback account service. What the page shows is read over AT-SPI; the window's place, size
// and minimum and the colours on screen are read from the X server; the application menu's
// registration from a registrar stand-in on the session bus.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/session_binding.h"
#include "auth/session_manager.h"
#include "core/time.h"
#include "history/settings.h"
#include "history/wav.h"
#include "history/guide_progress.h"
#include "platform/accessibility.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/secret_store.h"
#include "productivity/snapshot.h"
#include "support/accessibility_desktop.h"
#include "support/history_fixture.h"
#include "support/http_server.h"
#include "support/private_bus.h"
#include "support/private_keyring.h"
#include "support/private_pulse.h"
#include "support/process.h"
#include "support/x11_client.h"

namespace parlino::app {
namespace {

namespace fs = std::filesystem;
namespace ax = platform::ax;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kShownBound = 120s;  // a cold WebKit start and the first page on a loaded machine
constexpr const char* kStoreChild = "PARLINO_MAIN_WINDOW_STORE_SESSION";
constexpr std::string_view kEmail = "ada@example.com";
constexpr std::string_view kDeviceId = "device-0001";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The en-US text of a message id.
std::string message(const std::string& id) {
  static const nlohmann::json catalogue =
      nlohmann::json::parse(read_text(fs::path(PARLINO_TEST_SOURCE_DIR) / "i18n/locales/en-US.json"));
  return catalogue.at(id).get<std::string>();
}

// A colour token of the light theme (`:root`) or of the dark one, as 0xRRGGBB.
std::uint32_t colour_token(std::string_view name, bool dark) {
  const std::string css = read_text(fs::path(PARLINO_TEST_SOURCE_DIR) / "web/styles/tokens.css");
  const std::size_t block = dark ? css.find(":root[data-theme=\"dark\"]") : 0;
  const std::string key = fmt::format("--{}:", name);
  const std::size_t at = css.find(key, block);
  if (block == std::string::npos || at == std::string::npos) return 0xFFFFFFFF;
  std::string value = css.substr(at + key.size(), css.find(';', at) - at - key.size());
  value.erase(0, value.find('#') + 1);
  value.erase(value.find_last_not_of(" \t") + 1);
  if (value.size() == 3) value = {value[0], value[0], value[1], value[1], value[2], value[2]};
  return static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
}

// The window's background (`--canvas`) and the views' workspace (`--surface`).
std::uint32_t canvas_token(bool dark) { return colour_token("canvas", dark); }
std::uint32_t surface_token(bool dark) { return colour_token("surface", dark); }

// One element of the page's accessibility tree, with where it is on the screen.
struct Node {
  std::string role, name, text;
  double x = 0, y = 0, width = 0, height = 0;
  std::optional<bool> enabled;  // none: the element does not say
};

std::string text_of(const ax::Value& value) {
  const auto* text = std::get_if<ax::Text>(&value.v);
  const auto* utf8 = text ? std::get_if<std::string>(&text->units) : nullptr;
  return utf8 ? *utf8 : std::string();
}

void walk(ax::Accessibility& tree, const ax::Element& element, int depth, std::vector<Node>& out) {
  if (depth > 60 || out.size() > 5000) return;
  Node node;
  ax::Value value;
  if (tree.copy_attribute(element, "AXRole", value) == ax::kSuccess) node.role = text_of(value);
  if (tree.copy_attribute(element, "AXTitle", value) == ax::kSuccess) node.name = text_of(value);
  if (tree.copy_attribute(element, "AXValue", value) == ax::kSuccess) node.text = text_of(value);
  if (tree.copy_attribute(element, "AXEnabled", value) == ax::kSuccess)
    if (const auto* enabled = std::get_if<bool>(&value.v)) node.enabled = *enabled;
  if (tree.copy_attribute(element, "AXPosition", value) == ax::kSuccess)
    if (const auto* at = std::get_if<ax::Point>(&value.v)) node.x = at->x, node.y = at->y;
  if (tree.copy_attribute(element, "AXSize", value) == ax::kSuccess)
    if (const auto* size = std::get_if<ax::Size>(&value.v)) node.width = size->width, node.height = size->height;
  out.push_back(std::move(node));
  if (tree.copy_attribute_values(element, "AXChildren", 0, 1000, value) != ax::kSuccess) return;
  for (const auto& child : std::get<ax::Array>(value.v))
    if (const auto* c = std::get_if<ax::Element>(&child.v)) walk(tree, *c, depth + 1, out);
}

struct Page {
  std::vector<Node> nodes;
  bool has(std::string_view role, std::string_view name) const { return find(role, name) != nullptr; }
  const Node* find(std::string_view role, std::string_view name) const {
    for (const auto& n : nodes)
      if (n.role == role && n.name == name) return &n;
    return nullptr;
  }
  bool shows_text(std::string_view text) const {
    for (const auto& n : nodes)
      if (n.text.find(text) != std::string::npos) return true;
    return false;
  }
  // In an element's text or in its name (a control named by its whole content).
  bool mentions(std::string_view text) const {
    for (const auto& n : nodes)
      if (n.text.find(text) != std::string::npos || n.name.find(text) != std::string::npos) return true;
    return false;
  }
  std::string dump() const {
    std::ostringstream out;
    for (const auto& n : nodes)
      if (!n.name.empty() || !n.text.empty()) out << n.role << " \"" << n.name << "\" " << n.text.substr(0, 60) << "\n";
    return out.str();
  }
};

class MainWindowDesktop : public parlino::test::HistoryTest {
 protected:
  void SetUp() override {
    if (std::getenv(kStoreChild)) return;
    std::string why_not;
    desktop_ = parlino::test::AccessibilityDesktop::start(why_not);
    if (!desktop_) GTEST_SKIP() << "no private desktop: " << why_not;
    keyring_ =
        parlino::test::PrivateKeyring::start(desktop_->session_bus(), parlino::test::LoginKeyring::Unlocked, why_not);
    if (!keyring_) GTEST_SKIP() << "no Secret Service: " << why_not;
    for (const char* dir : {"home", "runtime", "xdg-data", "xdg-config", "xdg-cache"}) {
      fs::create_directories(dir_ / dir);
      fs::permissions(dir_ / dir, fs::perms::owner_all);
    }
    // The development configuration pointed at the loopback account service.
    std::string config = read_text(fs::path(PARLINO_TEST_SOURCE_DIR) / "config/development.toml");
    const auto url = config.find("backend_base_url");
    config.replace(url, config.find('\n', url) - url, fmt::format("backend_base_url = \"{}\"", server_.base_url()));
    config_ = dir_.write("config.toml", config);
    server_.set_handler([this](const parlino::test::RecordedRequest& r) {
      if (service_down_) return parlino::test::Reply::json(503, R"({"detail":"unavailable"})");
      const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
      if (r.target == "/v1/auth/refresh")
        return parlino::test::Reply::json(
            200, fmt::format(R"({{"access_token":"access-1","access_expires_at":"{}",)"
                             R"("refresh_token":"refresh-2","refresh_expires_at":"{}"}})",
                             format_rfc3339(now + 1h), format_rfc3339(now + 24h * 30)));
      if (r.target == "/v1/me")
        return parlino::test::Reply::json(200, fmt::format(R"({{"email":"{}","id":"u1"}})", kEmail));
      if (r.method == "GET" && r.target == "/v1/productivity") return parlino::test::Reply::json(200, toolkit_snapshot());
      if (r.method == "GET" && r.target == "/v1/dictionary/zones") return parlino::test::Reply::json(200, dictionary_zones());
      if (r.method == "GET" && r.target == "/v1/dictionary/settings/current")
        return parlino::test::Reply::json(
            200, R"({"cloud_learning_enabled":true,"notifications_enabled":true,"generation":1})");
      return parlino::test::Reply::json(200, "{}");
    });
  }

  // While set, the account service answers every request 503, as during an outage.
  std::atomic<bool> service_down_{false};

  // The account's writing toolkit as the account service holds it: one snippet.
  static std::string toolkit_snapshot() {
    productivity::CloudSnapshot snapshot;
    snapshot.revision = 1;
    snapshot.settings.version = 1;
    snapshot.snippets.push_back({.id = "11111111-1111-4111-8111-111111111111",
                                 .title = "Sign-off",
                                 .trigger = "sig",
                                 .replacement = "Best regards, Ada",
                                 .enabled = true,
                                 .version = 1,
                                 .created_at = "2026-01-01T00:00:00Z",
                                 .updated_at = "2026-01-01T00:00:00Z"});
    return productivity::write_snapshot(snapshot);
  }

  // The account's dictionary as the service lists it: one active term another device added.
  static std::string dictionary_zones() {
    const nlohmann::json term = {{"id", "e1"},         {"term", "Kyoto Tower"}, {"zone", "hot"},
                                 {"version", 1},       {"source", "manual"},   {"created_at", "2026-01-01T00:00:00Z"}};
    nlohmann::json zones = {{"hot", {{"entries", {term}}, {"count", 1}, {"capacity", 500}}},
                            {"candidate", {{"entries", nlohmann::json::array()}, {"count", 0}, {"capacity", 1500}}},
                            {"old", {{"entries", nlohmann::json::array()}, {"count", 0}, {"capacity", 100}}}};
    return nlohmann::json{{"zones", zones},
                          {"negative", {{"entries", nlohmann::json::array()}, {"count", 0}, {"capacity", 900}}},
                          {"capacity", 2100},
                          {"total", 1}}
        .dump();
  }


  // Seeds a setting in history.db as an earlier run left it.
  void seed_setting(std::string_view key, std::string_view value) {
    auto store = open_store();
    auto connection = connect(store);
    ASSERT_TRUE(history::set_setting(connection, key, value));
  }

  // Stores a session in the keyring through the account session's own store, in a child of this
  // program on the private session bus (libsecret keeps the first session bus it meets).
  void store_session() {
    testing::ProcessOptions options;
    options.environment = {
        {kStoreChild, "1"}, {"DBUS_SESSION_BUS_ADDRESS", desktop_->session_bus()}, {"DISPLAY", std::nullopt}};
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto result = testing::run_process(
        self, {fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name()), "--gtest_also_run_disabled_tests"},
        options);
    ASSERT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
    ASSERT_NE(result.standard_output.find("[  PASSED  ] 1 test"), std::string::npos) << result.standard_output;
  }

  std::unique_ptr<testing::BackgroundProcess> launch(std::optional<std::string> pulse_server = std::nullopt) {
    std::map<std::string, std::optional<std::string>> env{
        {"DISPLAY", desktop_->display()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"GDK_BACKEND", "x11"},
        {"GTK_THEME", "Adwaita"},
        {"NO_AT_BRIDGE", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", desktop_->session_bus()},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
        {"AT_SPI_BUS_ADDRESS", std::nullopt},
        {"LANGUAGE", "en_US"},
        {"LANG", "en_US.UTF-8"},
        {"LC_ALL", std::nullopt},
        {"LC_MESSAGES", std::nullopt},
        {"PARLINO_CONFIG", config_.string()},
        {"PARLINO_BRANDING", std::nullopt},
        {"PARLINO_BRANDING_CONFIG", std::nullopt},
        {"PARLINO_TEST_DATA_ROOT", root.path().string()},
        {"HOME", (dir_ / "home").string()},
        {"XDG_DATA_HOME", (dir_ / "xdg-data").string()},
        {"XDG_CONFIG_HOME", (dir_ / "xdg-config").string()},
        {"XDG_CACHE_HOME", (dir_ / "xdg-cache").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
        {"PARLINO_DIAGNOSTICS_FILTER", "info"}};
    if (pulse_server) env["PULSE_SERVER"] = *pulse_server;
    return std::make_unique<testing::BackgroundProcess>(testing::parlino_executable(), std::vector<std::string>{}, env,
                                                        dir_ / "app.log");
  }

  // Reads the page over AT-SPI until `ready` holds for it, or the bound.
  template <class Ready>
  Page wait_for_page(testing::BackgroundProcess& app, Ready ready) {
    platform::linux_desktop::AtspiAccessibility tree(desktop_->accessibility_bus());
    Page page;
    const auto deadline = Clock::now() + kShownBound;
    while (Clock::now() < deadline && !app.exited()) {
      page.nodes.clear();
      ax::set_call_deadline(Clock::now() + 10s);
      ax::Element application;
      if (tree.application(app.pid(), application) == ax::kSuccess) walk(tree, application, 0, page.nodes);
      if (ready(page)) return page;
      std::this_thread::sleep_for(200ms);
    }
    return page;
  }

  // The screen's picture of the main window once the colour at its corner is `canvas`.
  std::optional<parlino::test::Screenshot> wait_for_canvas(std::uint32_t canvas) {
    std::optional<parlino::test::Screenshot> shot;
    const auto deadline = Clock::now() + kShownBound;
    while (Clock::now() < deadline) {
      shot = parlino::test::grab_window(desktop_->display(), "Parlino");
      if (shot && shot->width > 16 && shot->height > 16 && shot->at(8, shot->height - 8) == canvas) return shot;
      std::this_thread::sleep_for(100ms);
    }
    return shot;
  }

  // A part of the window in fractions of its width and height.
  struct Area {
    double left, top, right, bottom;
  };

  // Pixels in `area` of the picture that differ from `background`.
  static std::size_t drawn_in(const parlino::test::Screenshot& shot, Area area, std::uint32_t background) {
    std::size_t drawn = 0;
    for (int y = int(shot.height * area.top); y < int(shot.height * area.bottom); ++y)
      for (int x = int(shot.width * area.left); x < int(shot.width * area.right); ++x) drawn += shot.at(x, y) != background;
    return drawn;
  }

  // The screen's picture of the main window once the view is painted: the workspace's far corner
  // shows the workspace colour and at least `min_drawn` pixels of `area` differ from it. None at
  // the bound; the last picture is kept as `<name>-unpainted.ppm` then.
  // `modal`: a dialog is open, so the window's corner shows the surface dimmed by its backdrop
  // (darker, never black) rather than the surface itself.
  std::optional<parlino::test::Screenshot> wait_for_content(const std::string& name, Area area, std::size_t min_drawn,
                                                            bool modal = false) {
    const std::uint32_t surface = surface_token(false);
    const auto corner_ok = [&](std::uint32_t px) {
      if (!modal) return px == surface;
      for (int shift : {16, 8, 0}) {
        const auto channel = (px >> shift) & 0xff, plain = (surface >> shift) & 0xff;
        if (channel <= 0x40 || channel >= plain) return false;
      }
      return true;
    };
    std::optional<parlino::test::Screenshot> shot;
    const auto deadline = Clock::now() + kShownBound;
    while (Clock::now() < deadline) {
      shot = parlino::test::grab_window(desktop_->display(), "Parlino");
      if (shot && shot->width > 16 && shot->height > 16 && corner_ok(shot->at(shot->width - 8, shot->height - 8)) &&
          drawn_in(*shot, area, surface) >= min_drawn) {
        save_picture(*shot, name + ".ppm");
        return shot;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (shot) save_picture(*shot, name + "-unpainted.ppm");
    return std::nullopt;
  }

  // Writes the picture as a binary PPM beside the test binary (renamed into place whole).
  static void save_picture(const parlino::test::Screenshot& shot, const std::string& name) {
    const auto path = fs::path(PARLINO_TEST_BINARY_DIR) / name;
    const auto part = path.string() + "." + std::to_string(::getpid());
    {
      std::ofstream out(part, std::ios::binary);
      out << "P6\n" << shot.width << " " << shot.height << "\n255\n";
      for (std::uint32_t px : shot.pixels) {
        const char rgb[3] = {static_cast<char>(px >> 16), static_cast<char>(px >> 8), static_cast<char>(px)};
        out.write(rgb, 3);
      }
    }
    fs::rename(part, path);
  }

  // Our page, not an error page of the web view: its document carries the product's title.
  static bool our_page(const Page& page) { return page.has("AXWebArea", "Parlino"); }

  bool gate_shown(const Page& page) const {
    return our_page(page) && page.has("AXButton", message("index.continueWithEmail")) &&
           page.has("AXButton", message("index.continueWithGoogle")) &&
           page.has("AXButton", message("index.continueWithApple")) && page.shows_text(message("authGate.tagline"));
  }

  void signed_out_shows_the_gate_on_the_canvas(bool dark) {
    if (dark) seed_setting(history::kAppearanceKey, "dark");
    // A registrar of application menus on the session, as a desktop with a global menu has.
    auto registrar = parlino::test::FakeBusService::start(desktop_->session_bus(), "com.canonical.AppMenu.Registrar",
                                                          "/com/canonical/AppMenu/Registrar",
                                                          parlino::test::kMenuRegistrarXml);
    ASSERT_TRUE(registrar);
    auto app = launch();
    ASSERT_TRUE(app->started());
    const Page page = wait_for_page(*app, [&](const Page& p) { return gate_shown(p); });
      ASSERT_TRUE(gate_shown(page)) << "the sign-in gate with its buttons\n" << page.dump() << app->log();
    EXPECT_FALSE(page.has("AXButton", message("index.home")))
        << "the shell stays hidden behind the gate\n" << page.dump();

    const std::uint32_t canvas = canvas_token(dark);
    const auto shot = wait_for_canvas(canvas);
    ASSERT_TRUE(shot) << "the main window could not be grabbed";
    const int w = shot->width, h = shot->height;
    for (auto [x, y] : {std::pair{8, 8}, {w - 8, 8}, {8, h - 8}, {w - 8, h - 8}})
      EXPECT_EQ(shot->at(x, y), canvas) << fmt::format("{:06x} at {},{}, expected {:06x}", shot->at(x, y), x, y, canvas);
    // The card and its text are drawn over the canvas in the middle.
    std::size_t drawn = 0;
    for (int y = shot->height / 4; y < shot->height * 3 / 4; ++y)
      for (int x = shot->width / 4; x < shot->width * 3 / 4; ++x) drawn += shot->at(x, y) != canvas;
    EXPECT_GT(drawn, 10000u) << "the gate's card is drawn";
    for (const auto& r : server_.requests())
      EXPECT_TRUE(r.target != "/v1/auth/refresh" && r.target != "/v1/me")
          << "no session, no account request: " << r.target;

    // The window as the X server has it: 1200×800, centred on the screen, at least 900×640.
    const auto geometry = parlino::test::window_geometry(desktop_->display(), "Parlino");
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, 1200);
    EXPECT_EQ(geometry->height, 800);
    EXPECT_LE(std::abs(2 * geometry->x + geometry->width - geometry->screen_width), 1) << geometry->x;
    EXPECT_LE(std::abs(2 * geometry->y + geometry->height - geometry->screen_height), 1) << geometry->y;
    EXPECT_EQ(geometry->min_width, 900);
    EXPECT_EQ(geometry->min_height, 640);
    // The application menu was registered for this window's X window.
    ASSERT_TRUE(registrar->wait_for_calls(1, 30s)) << app->log();
    const auto calls = registrar->calls();
    EXPECT_EQ(calls[0].method, "RegisterWindow");
    EXPECT_EQ(calls[0].args, fmt::format("({}, '/com/canonical/menu/{:X}')", geometry->id, geometry->id));
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(30s), 0) << app->log();
  }

  std::unique_ptr<parlino::test::AccessibilityDesktop> desktop_;
  std::unique_ptr<parlino::test::PrivateKeyring> keyring_;
  parlino::test::HttpServer server_;
  parlino::test::TempDir dir_;
  fs::path config_;
};

TEST_F(MainWindowDesktop, SignedOutTheGateShowsItsSignInButtonsOnTheLightCanvas) {
  signed_out_shows_the_gate_on_the_canvas(false);
}

TEST_F(MainWindowDesktop, SignedOutTheGateShowsOnTheDarkCanvasWhenTheSettingSaysDark) {
  signed_out_shows_the_gate_on_the_canvas(true);
}

TEST_F(MainWindowDesktop, AStoredSessionTheServerConfirmsOpensTheSidebarAndTheHomeView) {
  if (std::getenv(kStoreChild)) {
    // The child run: the session as the account session stores it after a sign-in.
    auto session = auth::SessionManager::create(
        "parlino", {.store = std::make_shared<platform::linux_desktop::SecretServiceStore>()});
    ASSERT_TRUE(session) << session.error().report();
    auto stored = session->persist_binding({.account_key = auth::account_key_for_email(kEmail),
                                            .device_id = std::string(kDeviceId),
                                            .refresh_token = "refresh-1"});
    ASSERT_TRUE(stored) << stored.error().report();
    return;
  }
  store_session();
  auto app = launch();
  ASSERT_TRUE(app->started());
  // The sidebar's views and the home view's title, without the gate.
  auto shell_shown = [](const Page& p) {
    return our_page(p) && p.has("AXButton", message("index.home")) && p.has("AXButton", message("index.history")) &&
           p.has("AXButton", message("index.dictionary")) && p.has("AXHeading", message("index.home")) &&
           !p.has("AXButton", message("index.continueWithEmail"));
  };
  const Page page = wait_for_page(*app, shell_shown);
  EXPECT_TRUE(shell_shown(page)) << "the sidebar and the home view, without the gate\n" << page.dump() << app->log();
  bool refreshed = false, confirmed = false;
  for (const auto& r : server_.requests()) {
    refreshed = refreshed || (r.target == "/v1/auth/refresh" && r.body.find("refresh-1") != std::string::npos);
    confirmed = confirmed || r.target == "/v1/me";
  }
  EXPECT_TRUE(refreshed) << "the stored refresh token was used";
  EXPECT_TRUE(confirmed) << "the server confirmed the account";
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << app->log();
}

// The samples of a raw s16le capture file that are not zero.
std::size_t sounding_samples(const fs::path& capture) {
  const std::string bytes = read_text(capture);
  std::size_t sounding = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    sounding += (static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8) != 0;
  return sounding;
}

TEST_F(MainWindowDesktop, TheHistoryViewListsTheAccountsEntryAndPlaysItsRecording) {
  if (std::getenv(kStoreChild)) {
    auto session = auth::SessionManager::create(
        "parlino", {.store = std::make_shared<platform::linux_desktop::SecretServiceStore>()});
    ASSERT_TRUE(session) << session.error().report();
    ASSERT_TRUE(session->persist_binding({.account_key = auth::account_key_for_email(kEmail),
                                          .device_id = std::string(kDeviceId),
                                          .refresh_token = "refresh-1"}));
    return;
  }
  std::string why_not;
  const auto pulse = parlino::test::PrivatePulse::start(why_not);
  if (!pulse) GTEST_SKIP() << "no private sound server: " << why_not;
  store_session();
  {
    // One dictation of the signed-in account with three seconds of recorded audio.
    auto store = open_store();
    std::vector<std::int16_t> pcm(3 * 16000);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>((i * 37) % 8000 - 4000);
    const std::string recording = "55555555-5555-4555-8555-555555555555";
    auto written = history::wav::write_atomic(store.recordings_dir(), recording, pcm);
    ASSERT_TRUE(written) << written.error().report();
    const std::string account = server_.base_url() + ":" + auth::account_key_for_email(kEmail);
    exec(store, fmt::format("INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, "
                            "session_id, status, duration_ms, audio_path) VALUES ('2026-01-01T09:00:00Z', "
                            "'plans for the harbour trip', 'Plans for the harbour trip.', 'Notes', 'paste', '{0}', "
                            "'completed', 1000, '{1}'); INSERT INTO recording_owners (session_id, account) VALUES "
                            "('{0}', '{2}')",
                            recording, written->path.string(), account));
  }
  auto app = launch(pulse->server());
  ASSERT_TRUE(app->started());
  const Page home = wait_for_page(*app, [](const Page& p) { return our_page(p) && p.has("AXButton", message("index.history")); });
  ASSERT_TRUE(home.has("AXButton", message("index.history"))) << home.dump() << app->log();
  ASSERT_TRUE(desktop_->press(app->pid(), parlino::test::AccessibilityDesktop::kPushButton, message("index.history"), 30s,
                              why_not))
      << why_not;
  // The list shows the entry and the first entry's detail offers its recording.
  auto listed = [](const Page& p) {
    return p.shows_text("Plans for the harbour trip.") && p.has("AXButton", message("history.audio.show"));
  };
  const Page history = wait_for_page(*app, listed);
  ASSERT_TRUE(listed(history)) << history.dump() << app->log();
  EXPECT_TRUE(wait_for_content("history", {0.2, 0.2, 0.8, 0.5}, 2000)) << "the list row and the detail are drawn";

  // What the default speakers play, from before the click on.
  const fs::path capture = dir_.path() / "speakers.raw";
  testing::BackgroundProcess recorder(
      testing::find_program("parec").value_or("parec"),
      {"--device=speakers.monitor", "--raw", "--format=s16le", "--channels=1", "--rate=16000", capture.string()},
      {{"PULSE_SERVER", pulse->server()}}, dir_.path() / "parec.log");
  ASSERT_TRUE(recorder.started());

  // The click loads the recording's bytes, opens the player and plays it out loud; a failed load
  // or a refused start would show its notice instead.
  ASSERT_TRUE(desktop_->press(app->pid(), parlino::test::AccessibilityDesktop::kPushButton,
                              message("history.audio.show"), 30s, why_not))
      << why_not;
  auto opened = [](const Page& p) { return p.has("AXButton", message("history.audio.hide")); };
  const Page player = wait_for_page(*app, opened);
  EXPECT_TRUE(opened(player)) << player.dump() << app->log();
  EXPECT_FALSE(player.shows_text(message("historyDemo.couldNotLoadThisRecordingPleaseTryAgain"))) << player.dump();
  const auto deadline = Clock::now() + kShownBound;
  while (Clock::now() < deadline && sounding_samples(capture) < 16000) std::this_thread::sleep_for(200ms);
  EXPECT_GE(sounding_samples(capture), 16000u) << "a second of the recording reached the speakers\n"
                                               << recorder.log() << app->log();
  const Page after = wait_for_page(*app, opened);
  EXPECT_FALSE(after.shows_text(message("historyDemo.clickTheAudioPlayerToBeginPlayback"))) << after.dump();
  EXPECT_FALSE(after.shows_text(message("historyDemo.couldNotPlayThisRecordingTheFileMayBe"))) << after.dump();
  recorder.signal(SIGTERM);
  (void)recorder.wait(10s);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << app->log();
}

TEST_F(MainWindowDesktop, AGuideInProgressResumesOnItsSavedStepAndMovesOn) {
  if (std::getenv(kStoreChild)) {
    auto session = auth::SessionManager::create(
        "parlino", {.store = std::make_shared<platform::linux_desktop::SecretServiceStore>()});
    ASSERT_TRUE(session) << session.error().report();
    ASSERT_TRUE(session->persist_binding({.account_key = auth::account_key_for_email(kEmail),
                                          .device_id = std::string(kDeviceId),
                                          .refresh_token = "refresh-1"}));
    return;
  }
  store_session();
  // The account's guide stopped at the list practice (step 4).
  const std::string identity = server_.base_url() + ":" + auth::account_key_for_email(kEmail);
  seed_setting(history::guide_progress::progress_key(identity), R"({"status":"in_progress","step":4})");
  auto app = launch();
  ASSERT_TRUE(app->started());
  const Page home = wait_for_page(*app, [](const Page& p) {
    return our_page(p) && p.has("AXButton", message("onboarding.continueGuide"));
  });
  ASSERT_TRUE(home.has("AXButton", message("onboarding.continueGuide"))) << home.dump() << app->log();
  std::string why_not;
  ASSERT_TRUE(desktop_->press(app->pid(), parlino::test::AccessibilityDesktop::kPushButton,
                              message("onboarding.continueGuide"), 30s, why_not))
      << why_not;
  // The course on the list practice: its example, its counter and its buttons over the shell.
  auto practice = [](const Page& p) {
    return p.shows_text(message("onboarding.course.listExample")) && p.shows_text("Step 5 of 14") &&
           p.has("AXButton", message("onboarding.next")) && p.has("AXButton", message("onboarding.skipAll"));
  };
  const Page course = wait_for_page(*app, practice);
  ASSERT_TRUE(practice(course)) << course.dump() << app->log();
  EXPECT_FALSE(course.shows_text(message("onboarding.practiceUnavailable"))) << "the run opened\n" << course.dump();
  // The screen catches up with the page after the accessibility tree: the layer covers the sidebar once drawn.
  const std::uint32_t canvas = canvas_token(false);
  auto covered = [&] {
    std::optional<parlino::test::Screenshot> shot;
    const auto deadline = Clock::now() + kShownBound;
    while (Clock::now() < deadline) {
      shot = parlino::test::grab_window(desktop_->display(), "Parlino");
      if (shot && shot->width > 200 && shot->at(100, shot->height / 2) == canvas) return shot;
      std::this_thread::sleep_for(100ms);
    }
    return shot;
  };
  auto shot = covered();
  ASSERT_TRUE(shot);
  save_picture(*shot, "onboarding_course_practice.ppm");
  EXPECT_EQ(shot->at(100, shot->height / 2), canvas) << "the course covers the sidebar";
  EXPECT_GT(drawn_in(*shot, {0.2, 0.2, 0.8, 0.8}, canvas), 3000u) << "the step is drawn";

  // Next opens the translation part's introduction and saves the step.
  ASSERT_TRUE(desktop_->press(app->pid(), parlino::test::AccessibilityDesktop::kPushButton, message("onboarding.next"),
                              30s, why_not))
      << why_not;
  auto intro = [](const Page& p) {
    return p.shows_text(message("onboarding.course.translationIntroDescription")) && p.shows_text("Step 6 of 14");
  };
  const Page next = wait_for_page(*app, intro);
  ASSERT_TRUE(intro(next)) << next.dump() << app->log();
  shot = covered();
  ASSERT_TRUE(shot);
  save_picture(*shot, "onboarding_course_intro.ppm");
  auto store = open_store();
  auto connection = connect(store);
  auto saved = history::get_setting(connection, history::guide_progress::progress_key(identity));
  ASSERT_TRUE(saved && *saved) << "the step is saved";
  EXPECT_EQ(nlohmann::json::parse(**saved).at("step"), 5);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << app->log();
}

TEST_F(MainWindowDesktop, TheSnippetsAndStyleViewsRenderAndACustomStyleSurvivesARestart) {
  if (std::getenv(kStoreChild)) {
    auto session = auth::SessionManager::create(
        "parlino", {.store = std::make_shared<platform::linux_desktop::SecretServiceStore>()});
    ASSERT_TRUE(session) << session.error().report();
    ASSERT_TRUE(session->persist_binding({.account_key = auth::account_key_for_email(kEmail),
                                          .device_id = std::string(kDeviceId),
                                          .refresh_token = "refresh-1"}));
    return;
  }
  store_session();
  // The views' content right of the sidebar, below their titles.
  constexpr Area kContent{0.25, 1.0 / 6, 0.9, 0.5};
  using parlino::test::AccessibilityDesktop;
  std::string why_not;
  const std::string custom_name = "Meeting minutes";
  {
    auto app = launch();
    ASSERT_TRUE(app->started());
    const Page home =
        wait_for_page(*app, [](const Page& p) { return our_page(p) && p.has("AXButton", message("productivity.navSnippets")); });
    ASSERT_TRUE(home.has("AXButton", message("productivity.navSnippets"))) << home.dump() << app->log();
    ASSERT_TRUE(desktop_->press(app->pid(), AccessibilityDesktop::kPushButton, message("productivity.navSnippets"), 30s,
                                why_not))
        << why_not;
    // The service's snippet, after the first synchronisation.
    auto listed = [](const Page& p) { return p.shows_text("Best regards, Ada") && p.shows_text("sig"); };
    const Page snippets = wait_for_page(*app, listed);
    ASSERT_TRUE(listed(snippets)) << snippets.dump() << app->log();
    EXPECT_TRUE(wait_for_content("snippets", kContent, 2000)) << "the snippet row is drawn";

    ASSERT_TRUE(
        desktop_->press(app->pid(), AccessibilityDesktop::kPushButton, message("productivity.navStyle"), 30s, why_not))
        << why_not;
    auto styles = [](const Page& p) {
      return p.mentions(message("productivity.formalExample")) && p.mentions(message("productivity.styleRetainedPeriod"));
    };
    const Page style = wait_for_page(*app, styles);
    ASSERT_TRUE(styles(style)) << style.dump() << app->log();
    EXPECT_TRUE(wait_for_content("style", kContent, 2000)) << "the style cards are drawn";

    // A custom style made through the editor.
    constexpr std::uint32_t kPageTab = 37;
    ASSERT_TRUE(desktop_->press(app->pid(), kPageTab, message("productivity.cleanupTab"), 30s, why_not)) << why_not;
    ASSERT_TRUE(desktop_->press(app->pid(), AccessibilityDesktop::kPushButton, message("productivity.styleNewCustom"),
                                30s, why_not))
        << why_not;
    // The editor opens with the focus in its name field; the prompt is two fields on.
    const Page editor = wait_for_page(*app, [](const Page& p) { return p.has("AXButton", message("app.done")); });
    ASSERT_TRUE(editor.has("AXButton", message("app.done"))) << editor.dump();
    ASSERT_TRUE(parlino::test::type_into_window(desktop_->display(), "Parlino",
                                                custom_name + "\t\tTurn the text into meeting minutes."));
    auto typed = [&](const Page& p) { return p.shows_text(custom_name) && p.shows_text("meeting minutes."); };
    const Page filled = wait_for_page(*app, typed);
    ASSERT_TRUE(typed(filled)) << filled.dump();
    ASSERT_TRUE(desktop_->press(app->pid(), AccessibilityDesktop::kPushButton, message("app.done"), 30s, why_not))
        << why_not;
    auto stored = [&](const Page& p) {
      return p.mentions(custom_name) && !p.has("AXButton", message("app.done")) &&
             p.mentions(message("productivity.styleExampleUnavailable"));
    };
    const Page saved = wait_for_page(*app, stored);
    ASSERT_TRUE(stored(saved)) << saved.dump() << app->log();
    EXPECT_TRUE(wait_for_content("style-custom", kContent, 2000)) << "the custom style's card is drawn";
    app->signal(SIGTERM);
    ASSERT_EQ(app->wait(30s), 0) << app->log();
  }
  // After a restart the style is still there, in use.
  auto app = launch();
  ASSERT_TRUE(app->started());
  ASSERT_TRUE(
      desktop_->press(app->pid(), AccessibilityDesktop::kPushButton, message("productivity.navStyle"), 120s, why_not))
      << why_not << app->log();
  ASSERT_TRUE(desktop_->press(app->pid(), 37, message("productivity.cleanupTab"), 30s, why_not)) << why_not;
  auto kept = [&](const Page& p) { return p.mentions(custom_name) && p.mentions(message("productivity.styleActiveTag")); };
  const Page again = wait_for_page(*app, kept);
  EXPECT_TRUE(kept(again)) << again.dump() << app->log();
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << app->log();
}

TEST_F(MainWindowDesktop, TheDictionaryViewListsATermTheServiceHolds) {
  if (std::getenv(kStoreChild)) {
    auto session = auth::SessionManager::create(
        "parlino", {.store = std::make_shared<platform::linux_desktop::SecretServiceStore>()});
    ASSERT_TRUE(session) << session.error().report();
    ASSERT_TRUE(session->persist_binding({.account_key = auth::account_key_for_email(kEmail),
                                          .device_id = std::string(kDeviceId),
                                          .refresh_token = "refresh-1"}));
    return;
  }
  store_session();
  auto app = launch();
  ASSERT_TRUE(app->started());
  std::string why_not;
  ASSERT_TRUE(desktop_->press(app->pid(), parlino::test::AccessibilityDesktop::kPushButton, message("index.dictionary"),
                              120s, why_not))
      << why_not << app->log();
  auto listed = [](const Page& p) { return p.mentions("Kyoto Tower") && p.mentions(message("dictionary.source.manual")); };
  const Page page = wait_for_page(*app, listed);
  EXPECT_TRUE(listed(page)) << page.dump() << app->log();
  EXPECT_TRUE(wait_for_content("dictionary", {0.2, 0.33, 0.98, 0.39}, 200)) << "the term's row is drawn";
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << app->log();
}


// The session of the fixture's account, stored by the child run of each test below.
void persist_account_session() {
  auto session = auth::SessionManager::create(
      "parlino", {.store = std::make_shared<platform::linux_desktop::SecretServiceStore>()});
  ASSERT_TRUE(session) << session.error().report();
  ASSERT_TRUE(session->persist_binding({.account_key = auth::account_key_for_email(kEmail),
                                        .device_id = std::string(kDeviceId),
                                        .refresh_token = "refresh-1"}));
}

TEST_F(MainWindowDesktop, ASavedAnswerIsListedOnHomeAndReopensInTheAnswerCard) {
  if (std::getenv(kStoreChild)) return persist_account_session();
  std::string why_not;
  if (!desktop_->start_window_manager(why_not)) GTEST_SKIP() << "no window manager: " << why_not;
  store_session();
  {
    // An answer the assistant gave this account earlier, as the assistant saves it.
    auto store = open_store();
    const std::string account = server_.base_url() + ":" + auth::account_key_for_email(kEmail);
    exec(store, fmt::format("INSERT INTO assistant_history (id, account, created_at, question, answer, sources_json, "
                            "thinking_ms, status) VALUES ('saved-1', '{}', '2026-03-02T10:00:00Z', "
                            "'What is the capital of Peru?', 'Lima is the capital of Peru.', '[]', 1200, 'done')",
                            account));
  }
  auto app = launch();
  ASSERT_TRUE(app->started());
  const std::string question = "What is the capital of Peru?";
  auto listed = [&](const Page& p) {
    return our_page(p) && p.has("AXButton", question) && p.has("AXButton", message("home.viewAll"));
  };
  const Page home = wait_for_page(*app, listed);
  ASSERT_TRUE(listed(home)) << "the saved answer on Home\n" << home.dump() << app->log();
  EXPECT_TRUE(wait_for_content("home-saved-answers", {0.25, 0.2, 0.95, 0.95}, 2000)) << "Home with its answers is drawn";
  ASSERT_TRUE(desktop_->press(app->pid(), parlino::test::AccessibilityDesktop::kPushButton, question, 30s, why_not))
      << why_not;
  // The answer card shows the saved answer.
  auto reopened = [](const Page& p) { return p.mentions("Lima is the capital of Peru."); };
  const Page card = wait_for_page(*app, reopened);
  EXPECT_TRUE(reopened(card)) << "the answer card with the saved answer\n" << card.dump() << app->log();
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << app->log();
}

TEST_F(MainWindowDesktop, AHistoryOfAHundredEntriesIsClearedAfterItsConfirmation) {
  if (std::getenv(kStoreChild)) return persist_account_session();
  std::string why_not;
  if (!desktop_->start_window_manager(why_not)) GTEST_SKIP() << "no window manager: " << why_not;
  store_session();
  const std::string account = server_.base_url() + ":" + auth::account_key_for_email(kEmail);
  auto count_history = [&] {
    auto store = open_store();
    auto connection = connect(store);
    auto stmt = connection.prepare("SELECT COUNT(*) FROM history");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->step());
    auto n = stmt->int64(0);
    return n ? *n : std::int64_t{-1};
  };
  {
    auto store = open_store();
    std::string rows;
    for (int i = 1; i <= 100; ++i) {
      const std::string session = fmt::format("00000000-0000-4000-8000-{:012}", i);
      rows += fmt::format("INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, session_id, "
                          "status, duration_ms) VALUES ('2026-01-01T09:{:02}:{:02}Z', 'entry {}', 'Entry {}.', 'Notes', "
                          "'paste', '{}', 'completed', 1000); INSERT INTO recording_owners (session_id, account) VALUES "
                          "('{}', '{}');",
                          i / 60, i % 60, i, i, session, session, account);
    }
    exec(store, rows);
  }
  ASSERT_EQ(count_history(), 100);
  auto app = launch();
  ASSERT_TRUE(app->started());
  using parlino::test::AccessibilityDesktop;
  ASSERT_TRUE(desktop_->press(app->pid(), AccessibilityDesktop::kPushButton, message("index.settings"), 120s, why_not))
      << why_not << app->log();
  ASSERT_TRUE(desktop_->press(app->pid(), AccessibilityDesktop::kPushButton, message("navigation.appearanceAndApp"), 30s,
                              why_not))
      << why_not;
  ASSERT_TRUE(desktop_->press(app->pid(), AccessibilityDesktop::kPushButton, message("history.clear.action"), 30s, why_not))
      << why_not;
  // The confirmation names what goes; nothing is deleted before it is answered.
  auto asked = [](const Page& p) { return p.mentions("All 100 records"); };
  const Page question = wait_for_page(*app, asked);
  ASSERT_TRUE(asked(question)) << question.dump() << app->log();
  EXPECT_EQ(count_history(), 100);
  // The page's own button waits, disabled, so the one pressed now is the confirmation's.
  ASSERT_TRUE(desktop_->press(app->pid(), AccessibilityDesktop::kPushButton, message("history.clear.action"), 30s, why_not))
      << why_not;
  auto cleared = [](const Page& p) { return p.shows_text(message("history.clear.done")) || p.mentions(message("history.clear.done")); };
  const Page done = wait_for_page(*app, cleared);
  EXPECT_TRUE(cleared(done)) << done.dump() << app->log();
  EXPECT_EQ(count_history(), 0);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << app->log();
}

TEST_F(MainWindowDesktop, NewSnippetOpensItsEditorWhenTheWindowsFocusRefreshLandsDuringTheClick) {
  if (std::getenv(kStoreChild)) return persist_account_session();
  std::string why_not;
  if (!desktop_->start_window_manager(why_not)) GTEST_SKIP() << "no window manager: " << why_not;
  store_session();
  auto app = launch();
  ASSERT_TRUE(app->started());
  using parlino::test::AccessibilityDesktop;
  ASSERT_TRUE(desktop_->press(app->pid(), AccessibilityDesktop::kPushButton, message("productivity.navSnippets"), 120s,
                              why_not))
      << why_not << app->log();
  auto listed = [](const Page& p) {
    const Node* add = p.find("AXButton", message("productivity.newSnippet"));
    return p.shows_text("Best regards, Ada") && add && add->width > 0;
  };
  const Page snippets = wait_for_page(*app, listed);
  ASSERT_TRUE(listed(snippets)) << snippets.dump() << app->log();
  const Node add = *snippets.find("AXButton", message("productivity.newSnippet"));
  // While the button is held, the window loses the focus to another program and gets it back; its
  // focus refreshes the toolkit, whose answer lands before the release.
  const auto focused = [&](const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (parlino::test::focused_window_title(desktop_->display()) != title) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  ASSERT_TRUE(focused("Parlino"));
  ASSERT_TRUE(parlino::test::move_pointer(desktop_->display(), int(add.x + add.width / 2), int(add.y + add.height / 2)));
  ASSERT_TRUE(parlino::test::press_pointer(desktop_->display(), true));
  auto other = parlino::test::FocusHolder::show(desktop_->display(), 0, 940, "Another program");
  ASSERT_TRUE(other);
  ASSERT_TRUE(focused("Another program"));
  other.reset();
  ASSERT_TRUE(focused("Parlino")) << "the window has the focus back";
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(parlino::test::press_pointer(desktop_->display(), false));
  auto editing = [](const Page& p) {
    return p.has("AXHeading", message("productivity.newSnippet")) && p.has("AXButton", message("productivity.save"));
  };
  const Page editor = wait_for_page(*app, editing);
  EXPECT_TRUE(editing(editor)) << "the editor opened from the first click\n" << editor.dump() << app->log();
  EXPECT_TRUE(wait_for_content("snippets-editor", {0.3, 0.3, 0.7, 0.7}, 2000, true)) << "the editor is drawn";
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << app->log();
}

// The sidebar names the account, never offers a sign-in, and the account tab's sign-out stays
// enabled: after a start while the account service is down, through twenty focus changes once it
// is back (the first of which checks the account again) and through a restart of the service that
// an account request meets.
TEST_F(MainWindowDesktop, TheSidebarKeepsNamingTheAccountThroughAStartWithoutTheServiceAndFocusChanges) {
  if (std::getenv(kStoreChild)) return persist_account_session();
  std::string why_not;
  if (!desktop_->start_window_manager(why_not)) GTEST_SKIP() << "no window manager: " << why_not;
  store_session();
  const auto names_account = [](const Page& p) {
    return our_page(p) && p.mentions(std::string(kEmail)) && !p.has("AXComboBox", message("index.signIn")) &&
           !p.has("AXButton", message("index.signIn"));
  };
  const auto signs_out = [](const Page& p) {
    const Node* sign_out = p.find("AXButton", message("authUi.signOutOfThisDevice"));
    return sign_out != nullptr && sign_out->enabled == true;
  };
  {
    // A run with the service: the window learns whose session this device keeps.
    auto first = launch();
    ASSERT_TRUE(first->started());
    const Page page = wait_for_page(*first, names_account);
    ASSERT_TRUE(names_account(page)) << page.dump() << first->log();
    first->signal(SIGTERM);
    ASSERT_EQ(first->wait(30s), 0) << first->log();
  }
  service_down_ = true;
  auto app = launch();
  ASSERT_TRUE(app->started());
  const Page started = wait_for_page(*app, names_account);
  ASSERT_TRUE(names_account(started)) << "started without the service\n" << started.dump() << app->log();
  // The sidebar's account button, named by the e-mail (a combo box: it opens a dialog), opens the
  // account tab.
  constexpr std::uint32_t kComboBox = 11;
  ASSERT_TRUE(desktop_->press(app->pid(), kComboBox, kEmail, 30s, why_not)) << why_not << "\n" << started.dump();
  const Page account_tab = wait_for_page(*app, [&](const Page& p) { return names_account(p) && signs_out(p); });
  ASSERT_TRUE(names_account(account_tab) && signs_out(account_tab))
      << "sign-out, started without the service\n" << account_tab.dump() << app->log();

  const auto focused = [&](const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (parlino::test::focused_window_title(desktop_->display()) != title) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  const auto account_checks = [&] {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == "/v1/me";
    return n;
  };
  // Moves the focus to another program and back, then reads the page once it has had the focus
  // (its language pass, the account check it may start) for a moment.
  const auto focus_away_and_back = [&](const std::string& when) {
    auto other = parlino::test::FocusHolder::show(desktop_->display(), 0, 940, "Another program");
    ASSERT_TRUE(other) << when;
    ASSERT_TRUE(focused("Another program")) << when;
    other.reset();
    ASSERT_TRUE(focused("Parlino")) << when;
    std::this_thread::sleep_for(300ms);
    // A whole tree (the web view rebuilds its own at times): the page with the account tab's sign-out.
    const Page now = wait_for_page(
        *app, [](const Page& p) { return our_page(p) && p.has("AXButton", message("authUi.signOutOfThisDevice")); });
    ASSERT_TRUE(names_account(now)) << when << "\n" << now.dump() << app->log();
    ASSERT_TRUE(signs_out(now)) << "sign-out " << when << "\n" << now.dump() << app->log();
  };
  // The service is back; the first focus checks the unconfirmed account again at once.
  service_down_ = false;
  const auto before = account_checks();
  for (int i = 0; i < 20; ++i) {
    focus_away_and_back(fmt::format("after focus change {}", i));
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(account_checks(), before) << "a focus checked the account once the service was back";

  // The service restarts: the account tab's security reload meets it down, then up again.
  const auto reload_security = [&](const std::string& when) {
    const auto asked = server_.requests().size();
    ASSERT_TRUE(desktop_->press(app->pid(), parlino::test::AccessibilityDesktop::kPushButton,
                                message("authUi.reloadAccountSecurity"), 30s, why_not))
        << why_not;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (server_.requests().size() == asked && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_GT(server_.requests().size(), asked) << "the reload asked the service " << when;
    focus_away_and_back(when);
  };
  service_down_ = true;
  reload_security("while the service is down");
  if (HasFatalFailure()) return;
  service_down_ = false;
  reload_security("once the service is back");
  if (HasFatalFailure()) return;
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << app->log();
}

}  // namespace
}  // namespace parlino::app
