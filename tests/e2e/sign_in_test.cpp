// Signing in through the application's commands on the simulated platform against the development
// service: the browser sign-in with a test browser that approves the page (handing the link back,
// or ignoring it so that the poll finishes), the password sign-in, and signing out.
#include <filesystem>

#include "core/web_url.h"
#include "platform/sim/url_opener.h"

#include "e2e/sim_app.h"

namespace parlino::e2e {
namespace {

namespace fs = std::filesystem;

// Swaps the desktop's browser for a simulated one. A test sets its behaviour with browse(), starts
// the application with launch_signed_out(), then signs in through commands.
class SignInTest : public SimAppTest {
 protected:
  // `opener` has its initializer below, so it already exists when this body runs, and it is in
  // place before the application starts.
  SignInTest() {
    env.set("PARLINO_CONFIG", (fs::path(PARLINO_TEST_SOURCE_DIR) / "config" / "development.toml").string());
    platform::install_url_opener(opener);
  }
  // A destructor's body runs before the members are destroyed, so the opener is uninstalled while
  // the fixture that its callback points to still exists.
  ~SignInTest() override { platform::install_url_opener(nullptr); }

  // Starts the application signed out and waits for its dictation controller.
  void launch_signed_out(std::vector<std::string> windows = {"main"}) {
    // Capturing begins before start(), so the ready message cannot be logged unseen during the
    // setup.
    parlino::log::Capture ready("info");
    start(std::move(windows), [this](shell::App& app) -> Result<void> {
      auto config = config::AppConfig::load();
      if (!config) return std::unexpected(config.error());
      // The loaded file supplies the other settings; only the service address is replaced, and it
      // must be set before the config is moved into run_setup.
      config->backend_base_url = service_url();
      (void)app.manage(std::make_shared<app::UiKeyboardState>());
      return app::run_setup(app, app::SetupCaptures{*store, "Parlino", "parlino", std::move(*config), false,
                                                    "https://parlino.app"});
    });
    // A failed ASSERT here leaves only this helper; the calling test goes on and is still marked
    // as failed.
    ASSERT_TRUE(eventually([&] { return !ready.with_message("voice shortcut session controller ready").empty(); }));
  }

  // The browser: approves the sign-in page's request as the development account, and hands the
  // callback link to the application as the desktop does, unless `hand_back` is false.
  void browse(bool hand_back) {
    // Only registers the callback, which runs when the application opens a URL, so browse() has to
    // come before the sign-in command. `hand_back` is captured by value because the callback
    // outlives this call.
    opener->on_open([this, hand_back](const std::string& url) {
      auto page = parse_web_url(url);
      ASSERT_TRUE(page);
      std::string request_id;
      for (auto& [key, value] : parse_form(page->query.value_or("")))
        if (key == "request_id") request_id = value;
      // The request is approved in both modes. Without the link, the application can learn of the
      // approval only by asking the service.
      auto link = service.sign_in().approve(request_id, kEmail);
      ASSERT_TRUE(link) << link.error().report();
      if (hand_back) app().open_urls({*link});
    });
  }

  // Searches all the statuses sent so far, so a later status cannot hide a completed one.
  bool completed() {
    for (const auto& e : events_named("parlino:browser-login-status"))
      if (e.payload.value("status", "") == "completed") return true;
    return false;
  }

  // The end state that both browser routes must reach: the account is reported, the session item
  // is in the secret store and the browser login's item is gone from it.
  void expect_signed_in() {
    const auto state = invoke("auth_state", shell::Json::object());
    ASSERT_TRUE(state.ok) << state.value.dump();
    EXPECT_EQ(state.value["authenticated"], true) << state.value.dump();
    EXPECT_EQ(state.value["user"]["email"], kEmail);
    EXPECT_TRUE(secrets->raw("parlino.auth", auth::kSessionItem));
    EXPECT_FALSE(secrets->raw("parlino.auth", auth::kBrowserLoginItem));
  }

  std::shared_ptr<platform::sim::SimUrlOpener> opener = std::make_shared<platform::sim::SimUrlOpener>();
};

TEST_F(SignInTest, BrowserSignInReturnsThroughTheCallbackLink) {
  browse(true);
  launch_signed_out();
  const auto signed_out = invoke("auth_state", shell::Json::object());
  EXPECT_EQ(signed_out.value["authenticated"], false);

  const auto opened = invoke("auth_open_browser_login", {{"provider", "email"}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  EXPECT_EQ(opened.value["opened"], true);
  EXPECT_EQ(opened.value["reused"], false);
  // Exactly one page is opened. The size is asserted before the first entry is read.
  ASSERT_EQ(opener->opened().size(), 1u);
  // Only the beginning is compared, because the request id that follows is not known to the test.
  EXPECT_TRUE(opener->opened()[0].url.starts_with(service_url() + "/account/desktop-login?request_id="));
  ASSERT_TRUE(headless->pump_until([&] { return completed(); }, 20s)) << "no completed status";
  expect_signed_in();
  // The completion: accountchange, the status, then the refresh.
  std::vector<std::string> order;
  // Keeps the three kinds of event in the order they were sent and passes over other login
  // statuses. The exact comparison also fails on a repeated event, such as a second accountchange.
  for (const auto& e : headless->events()) {
    if (e.event == "accountchange" || e.event == "parlino:account-refresh") order.push_back(e.event);
    if (e.event == "parlino:browser-login-status" && e.payload.value("status", "") == "completed") {
      order.push_back("completed");
      EXPECT_EQ(e.payload["new_user"], false);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"accountchange", "completed", "parlino:account-refresh"}));
}

TEST_F(SignInTest, BrowserSignInFinishesByPollingWhenTheLinkIsIgnored) {
  browse(false);
  launch_signed_out();
  ASSERT_TRUE(invoke("auth_open_browser_login", shell::Json::object()).ok);
  ASSERT_TRUE(headless->pump_until([&] { return completed(); }, 20s)) << "the poll did not finish the sign-in";
  expect_signed_in();
  // At least one, not exactly one: how many polls are needed depends on when the approval lands
  // between them.
  EXPECT_GE(service.requests_to("/v1/auth/desktop-login/poll"), 1u);
}

// The third argument of invoke() names the calling window. The zero count of start requests shows
// that the refusal is made in the application, before the service is asked.
TEST_F(SignInTest, ASignInFromTheVoiceBarIsRefusedWithoutARequest) {
  launch_signed_out({"main", "voice-bar"});
  const auto refused = invoke("auth_open_browser_login", shell::Json::object(), "voice-bar");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["id"], "native.auth.mainWindowSignIn");
  EXPECT_EQ(service.requests_to("/v1/auth/desktop-login/start"), 0u);
}

TEST_F(SignInTest, PasswordSignInThenSignOut) {
  launch_signed_out();
  // The wrong password goes first, so the test also shows that a refused attempt does not block
  // the next one.
  const auto wrong = invoke("auth_password_login", {{"email", kEmail}, {"password", "not it"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.value["id"], "native.auth.invalidCredentials");
  const auto signed_in = invoke("auth_password_login", {{"email", kEmail}, {"password", kPassword}});
  ASSERT_TRUE(signed_in.ok) << signed_in.value.dump();
  EXPECT_EQ(signed_in.value, shell::Json({{"authenticated", true}}));
  ASSERT_FALSE(events_named("accountchange").empty());
  // The newest accountchange is read. Its false `transition` differs from the true one that ends
  // an onboarding run.
  EXPECT_EQ(events_named("accountchange").back().payload, shell::Json({{"transition", false}}));
  const auto state = invoke("auth_state", shell::Json::object());
  EXPECT_EQ(state.value["authenticated"], true) << state.value.dump();
  EXPECT_EQ(state.value["user"]["email"], kEmail);

  const auto out = invoke("auth_logout", shell::Json::object());
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(out.value, true);
  // Signing out must act on both sides: the stored session is removed here, and the service gets
  // exactly one logout request.
  EXPECT_FALSE(secrets->raw("parlino.auth", auth::kSessionItem));
  EXPECT_EQ(service.requests_to("/v1/auth/logout"), 1u);
  EXPECT_EQ(invoke("auth_state", shell::Json::object()).value["authenticated"], false);
}

}  // namespace
}  // namespace parlino::e2e
