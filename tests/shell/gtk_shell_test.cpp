/*
 * Runs the GTK shell against a private X server and real WebKit pages. A typical test builds a
 * ShellConfig and Handlers, creates and starts the shell, then turns its main loop with run_until
 * until a page has reported through a command of the test's Dispatcher. Results travel back in
 * local variables captured by reference, which the handlers fill in while the loop runs. The X
 * server, the home folder, the environment and the message bus are shared by the suite. Tests
 * about focus, grabs and pointer presses open a second X connection to act as another client.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cairo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "assets/asset_table.h"
#include "core/log.h"
#include "platform/file_dialog.h"
#include "platform/linux/file_dialog.h"
#include "platform/sim/notifier.h"
#include "shell/asset_protocol.h"
#include "shell/dispatcher.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/notification_plugin.h"
#include "tray/control_panel.h"
#include "tray/tray.h"
#include "support/gtk_display.h"
#include "shell_fixture.h"
#include "support/private_bus.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/web_processes.h"
#include "support/x11_client.h"
#include "support/xvfb.h"

// Last: Xlib's macros (None, Bool, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>

namespace parlino::assets {
// config() stores the address of this table, so the reference has to stay valid as long as the
// shells that use it.
const AssetTable& test_web_assets();
}

namespace parlino::shell {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 60s;  // generous: a cold WebKit start under load takes seconds

// One X server for the whole suite: GTK binds to the display it first opens.
class GtkShellTest : public ::testing::Test {
 protected:
  // Without an X server this returns early and leaves the pointers null. SetUp reads the null
  // xvfb_ as the sign to skip each test.
  static void SetUpTestSuite() {
    auto& display = parlino::test::gtk_test_display();
    if (!display.xvfb) return;
    xvfb_ = display.xvfb.get();
    home_ = &display.home;
    // The environment must exist before the bus is started, because start_private_system_bus
    // writes the bus address through it.
    env_ = new parlino::test::ScopedEnv;
    start_private_system_bus();
  }
  static void TearDownTestSuite() {
    // Both pointers are null when the suite was skipped, and deleting null does nothing. The bus
    // goes first, then the environment that names it. The X server and the home folder belong to
    // gtk_test_display() and are not deleted here.
    delete bus_;
    delete env_;
  }
  void SetUp() override {
    if (!xvfb_) GTEST_SKIP() << "no X server for the GTK shell tests: " << parlino::test::gtk_test_display().why_not;
  }

  // The common starting point: one window, the test pages, a policy that allows the application's
  // own origin, and an initialisation script that leaves a mark in the page. Tests that need more
  // add to the returned value before they create the shell.
  static ShellConfig config(WindowOptions window) {
    ShellConfig c;
    c.windows.push_back(std::move(window));
    c.assets = &assets::test_web_assets();
    c.content_security_policy = "default-src 'self'; script-src 'self'; style-src 'self'";
    c.init_scripts.push_back([] { return std::string("window.bootstrapSeen = true;"); });
    return c;
  }

  // A private message bus stands in for the system bus of every shell of the suite, so that the
  // tests can speak as logind.
  static void start_private_system_bus() {
    // A bus that cannot start is no failure here: bus_ stays null, the reason is kept in
    // bus_why_not_, and the one test that speaks as logind skips itself with it. The rest of the
    // suite runs without the bus.
    bus_ = parlino::test::PrivateBus::start(bus_why_not_).release();
    if (bus_) env_->set("DBUS_SYSTEM_BUS_ADDRESS", bus_->address());
  }

  inline static parlino::test::PrivateBus* bus_ = nullptr;
  inline static std::string bus_why_not_;
  // Borrowed from gtk_test_display(), unlike bus_ and env_, which the suite owns.
  inline static parlino::test::Xvfb* xvfb_ = nullptr;
  inline static parlino::test::TempDir* home_ = nullptr;
  inline static parlino::test::ScopedEnv* env_ = nullptr;
};

TEST_F(GtkShellTest, AFailedSetUpIsReturnedFromRunWithItsCause) {
  Handlers handlers;
  handlers.setup = [](App&) -> Result<void> { return fail("voice and Assistant shortcuts conflict"); };
  // Creation succeeds even though the set-up will fail, because the handler's error comes out of
  // run().
  auto shell = GtkShell::create(config(test::window_options("main", "/index.html")), std::move(handlers));
  ASSERT_TRUE(shell) << shell.error().report();
  const auto status = (*shell)->run();
  ASSERT_FALSE(status);
  // The message is the general one, while the report also carries the cause that the handler gave.
  // Both are checked, so neither may swallow the other.
  EXPECT_EQ(status.error().message(), kSetupFailed);
  EXPECT_NE(status.error().report().find("voice and Assistant shortcuts conflict"), std::string::npos);
}

TEST_F(GtkShellTest, PageFromTheAssetTableCallsACommandAndReceivesAnEvent) {
  // The job runner given here drops its jobs. That is enough because the commands below are added
  // as Mode::Inline and answer without it.
  auto dispatcher = std::make_shared<Dispatcher>([](Job) {});
  std::optional<Json> ready, seen;
  dispatcher->add("test_echo_text", Mode::Inline, [](std::string text) { return CommandResult<std::string>("echo: " + text); },
                  arg<std::string>("text"));
  dispatcher->add("test_page_ready", Mode::Inline,
                  [&](App app, Json unknown, bool bootstrap_first) {
                    ready = Json{{"unknown", unknown}, {"bootstrap", bootstrap_first}};
                    // The event is sent while the page's call is still being answered, so emitting
                    // from inside a command has to work too.
                    EXPECT_TRUE(app.emit_to("main", "test:ping", Json{{"n", 42}}));
                    return CommandResult<void>();
                  },
                  app_handle(), arg<Json>("unknownError"), arg<bool>("bootstrapRanFirst"));
  dispatcher->add("test_event_seen", Mode::Inline,
                  [&](Json payload) {
                    seen = payload;
                    return CommandResult<void>();
                  },
                  arg<Json>("payload"));
  std::vector<PageLoadPhase> loads;
  Handlers handlers;
  handlers.invoke = [dispatcher](Invocation& inv) { return dispatcher->dispatch(inv); };
  // The phases are collected in order, so a repeated or missing phase shows in the comparison
  // below.
  handlers.page_load = [&](Window&, PageLoadPhase phase) { loads.push_back(phase); };

  auto window = test::window_options("main", "/index.html");
  window.size = {640, 360};
  auto shell = GtkShell::create(config(window), std::move(handlers));
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  ASSERT_TRUE((*shell)->run_until([&] { return seen.has_value(); }, kBound)) << "the page never reported the event";

  // An ASSERT, because the next lines dereference the value.
  ASSERT_TRUE(ready);
  // The page calls a command that was not added to the dispatcher and passes on the error it
  // received, which must equal the one the native side builds for that name.
  EXPECT_EQ((*ready)["unknown"], command_not_found("test_unknown_cmd"));
  EXPECT_EQ((*ready)["bootstrap"], true) << "initialisation scripts run before the page's own";
  EXPECT_EQ(*seen, (Json{{"n", 42}}));
  EXPECT_EQ(loads, (std::vector{PageLoadPhase::Started, PageLoadPhase::Finished}));
  // The native side knows which events the page listens to.
  auto main = (*shell)->app().window("main");
  ASSERT_TRUE(main);
  // The result is compared with true rather than tested for truth, since the call can also fail; a
  // failed query must not pass as an answer.
  EXPECT_EQ(main->page_listens("test:ping"), true);
  EXPECT_EQ(main->page_listens("parlino:prepare-quit"), false);

  // Written beside and renamed, so that runs in parallel never see a half-written picture.
  const auto png = std::filesystem::path(PARLINO_TEST_BINARY_DIR) / "shell_gtk_window.png";
  const auto partial = home_->path() / "shell_gtk_window.png";
  ASSERT_TRUE((*shell)->snapshot_png("main", partial, kBound));
  // A size check only: an empty or truncated picture fails here, while the colours are left to the
  // tests that read pixels.
  EXPECT_GT(std::filesystem::file_size(partial), 1000u);
  // The process id keeps parallel runs from writing to one another's copy. The copy is made next
  // to the target first because a rename replaces a file in one step only within a file system,
  // and the temporary home may lie on another.
  const auto part = png.string() + "." + std::to_string(::getpid());
  std::filesystem::copy_file(partial, part, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(part, png);
}

// One second of a 440 Hz tone as a canonical 16 kHz mono 16-bit WAV.
Bytes tone_wav() {
  // As many samples as the rate has per second, which makes the tone exactly one second long. The
  // test below expects that duration from the decoder.
  constexpr std::uint32_t kRate = 16000, kSamples = 16000;
  Bytes out;
  // Copies exactly four characters, so every tag passed in must have four; that is why "fmt "
  // carries its trailing space.
  auto text = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  // WAV numbers are little-endian. The lowest byte goes first whatever the byte order of the
  // machine: 16000 is 0x3e80 and is written as 80 3e 00 00.
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i))); };
  auto u16 = [&](std::uint16_t v) { out.push_back(std::uint8_t(v)), out.push_back(std::uint8_t(v >> 8)); };
  // The header takes 44 bytes. The size after "RIFF" counts what follows it, 36 header bytes plus
  // 32000 of samples, so 32036. The format part says 1 for PCM, one channel, 32000 bytes a second,
  // 2 bytes a frame and 16 bits a sample. The whole file is 32044 bytes.
  text("RIFF"), u32(36 + kSamples * 2), text("WAVE"), text("fmt "), u32(16), u16(1), u16(1), u32(kRate), u32(kRate * 2),
      u16(2), u16(16), text("data"), u32(kSamples * 2);
  // The peak of 8000 stays well inside the 16-bit range. Going through int16_t first keeps the
  // sign: -8000 becomes 0xe0c0 and is written as c0 e0. A direct conversion of a negative double
  // to an unsigned type would be undefined.
  for (std::uint32_t i = 0; i < kSamples; ++i)
    u16(std::uint16_t(std::int16_t(8000 * std::sin(2 * 3.14159265358979 * 440 * i / kRate))));
  return out;
}

TEST_F(GtkShellTest, ABinaryAnswerArrivesAsAnArrayBufferTheMediaEngineDecodes) {
  auto dispatcher = std::make_shared<Dispatcher>([](Job) {});
  std::optional<Json> report;
  // The command returns raw bytes instead of JSON, which is what makes the answer arrive as an
  // ArrayBuffer.
  dispatcher->add("test_wav_bytes", Mode::Inline, [] { return CommandResult<Bytes>(tone_wav()); });
  dispatcher->add("test_binary_seen", Mode::Inline,
                  [&](Json seen) {
                    report = seen;
                    return CommandResult<void>();
                  },
                  arg<Json>("report"));
  Handlers handlers;
  handlers.invoke = [dispatcher](Invocation& inv) { return dispatcher->dispatch(inv); };
  // A local copy, because this page needs a wider policy than the shared one before the shell is
  // created.
  auto c = config(test::window_options("main", "/binary.html"));
  c.content_security_policy += "; media-src 'self' blob:";  // as the application's policy
  auto shell = GtkShell::create(std::move(c), std::move(handlers));
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  ASSERT_TRUE((*shell)->run_until([&] { return report.has_value(); }, kBound)) << "the page never reported";
  EXPECT_EQ((*report)["arrayBuffer"], true) << report->dump();
  // The size is compared with a freshly built tone. The function has no varying input, so both
  // calls give the same 32044 bytes.
  EXPECT_EQ((*report)["length"], tone_wav().size());
  EXPECT_EQ((*report)["head"], "RIFF");
  // Checked before the conversion below, which would throw if the page had reported null or a text
  // in place of a duration.
  ASSERT_TRUE((*report)["duration"].is_number()) << report->dump();
  EXPECT_NEAR((*report)["duration"].get<double>(), 1.0, 0.01) << report->dump();
  // The engine decodes the bytes as a one-second WAV; starting playback without a user gesture is
  // the autoplay policy's to refuse, nothing else may refuse it.
  if ((*report)["played"] != true) { EXPECT_EQ((*report)["playError"], "NotAllowedError") << report->dump(); }
}

TEST_F(GtkShellTest, WindowCreatedNotFocusableDoesNotTakeTheFocus) {
  // Focus changes are stored with the window's label, since one handler hears both windows.
  std::vector<std::pair<std::string, bool>> focus_events;
  Handlers handlers;
  handlers.window_event = [&](App&, Window& w, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::Focused) focus_events.emplace_back(w.label(), e.focused);
  };
  auto main = test::window_options("main", "/index.html");
  main.size = {400, 300};
  auto shell = GtkShell::create(config(main), std::move(handlers));
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  App app = (*shell)->app();
  Window main_window = *app.window("main");
  // The main window must really hold the focus first; otherwise the bar would have nothing to
  // take, and the test would pass for the wrong reason.
  ASSERT_TRUE(main_window.focus());
  ASSERT_TRUE((*shell)->run_until([&] { return main_window.is_focused().value_or(false); }, kBound));

  auto bar = test::window_options("voice-bar", "/index.html");
  bar.size = {300, 80};
  bar.position = Position{20, 20};
  // This is the setting under test. The other options give the bar the look of a floating one.
  bar.focusable = false;
  bar.always_on_top = true;
  bar.decorations = false;
  auto voice_bar = app.create_window(bar);
  ASSERT_TRUE(voice_bar);
  // Asking for the focus is no error for such a window: the call succeeds, and the checks below
  // show that the focus stayed where it was.
  ASSERT_TRUE(voice_bar->focus());
  (*shell)->sync_display();
  (*shell)->sync_display();

  EXPECT_TRUE(voice_bar->is_visible().value_or(false));
  // The fallback is the opposite of what is expected, so a failed query fails the test. The checks
  // for visibility and for the main window do the same with false.
  EXPECT_FALSE(voice_bar->is_focused().value_or(true));
  EXPECT_TRUE(main_window.is_focused().value_or(false));
  // Only a gain by the bar is wrong. A loss reported for it, or changes of the main window, are
  // allowed.
  for (auto& [label, gained] : focus_events) EXPECT_FALSE(label == "voice-bar" && gained);
}

// Another client's keyboard grab (the keyboard engine's tap has one while a shortcut is recorded)
// takes GTK's focus but not the server's: the window stays the focused one until the focus moves.
TEST_F(GtkShellTest, AKeyboardGrabOfAnotherClientLeavesTheWindowFocusedUntilTheFocusMoves) {
  // Follows the latest focus event and not merely the first: a later gain sets it back to false.
  bool lost = false;
  Handlers handlers;
  handlers.window_event = [&](App&, Window& w, WindowEvent& e) {
    if (w.label() == "main" && e.kind == WindowEvent::Kind::Focused) lost = !e.focused;
  };
  auto main = test::window_options("main", "/index.html");
  main.size = {400, 300};
  auto shell = GtkShell::create(config(main), std::move(handlers));
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  Window main_window = *(*shell)->app().window("main");
  ASSERT_TRUE(main_window.focus());
  ASSERT_TRUE((*shell)->run_until([&] { return main_window.is_focused().value_or(false); }, kBound));

  // The grab has to come from a separate connection, since X treats each connection as a client of
  // its own and the shell's windows belong to GTK's.
  Display* other = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(other, False);
  // Waiting for GTK's own loss of focus proves that the grab has had its effect. Without this the
  // next check could run too early and prove nothing.
  ASSERT_TRUE((*shell)->run_until([&] { return lost; }, kBound)) << "GTK saw no focus change for the grab";
  EXPECT_TRUE(main_window.is_focused().value_or(false));
  XUngrabKeyboard(other, CurrentTime);

  // A window of the other client takes the focus.
  const ::Window elsewhere = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 50, 50, 0, 0, 0);
  XMapWindow(other, elsewhere);
  // The window must be mapped before it is given the focus: X answers XSetInputFocus on a window
  // that is not viewable with an error, and Xlib's default handler ends the process on one.
  XSync(other, False);
  (*shell)->sync_display();
  XSetInputFocus(other, elsewhere, RevertToParent, CurrentTime);
  XSync(other, False);
  // With the fallback true, a failed query keeps the wait going rather than counting as a lost
  // focus.
  EXPECT_TRUE((*shell)->run_until([&] { return !main_window.is_focused().value_or(true); }, kBound));
  XCloseDisplay(other);
}

// A window watching the screen's presses hears a press elsewhere on the screen (XInput 2 raw events,
// selected without a round trip), and none once it stops watching.
TEST_F(GtkShellTest, APressAnywhereOnTheScreenReachesTheWindowWhileItWatches) {
  int presses = 0;
  Handlers handlers;
  handlers.window_event = [&](App&, Window&, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::ScreenPress) ++presses;
  };
  auto main = test::window_options("main", "/index.html");
  main.size = {200, 100};
  main.position = Position{0, 0};
  auto shell = GtkShell::create(config(main), std::move(handlers));
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  Window window = *(*shell)->app().window("main");
  // The selection is sent without waiting for a reply, so the following sync has to bring it to
  // the server before the press is made. Otherwise the press could come first and go unheard.
  ASSERT_TRUE(window.watch_screen_presses(true));
  (*shell)->sync_display();
  // The point lies far outside the window, which covers 200 by 100 pixels from the corner of the
  // screen, so an ordinary button event would not reach it.
  ASSERT_TRUE(parlino::test::move_pointer(xvfb_->display(), 600, 500, true));
  EXPECT_TRUE((*shell)->run_until([&] { return presses == 1; }, kBound)) << presses << " presses heard";
  ASSERT_TRUE(window.watch_screen_presses(false));
  (*shell)->sync_display();
  // Nothing should happen now, and there is no event to wait for. The two syncs that follow give a
  // press that was wrongly heard the time to arrive before the count is read.
  ASSERT_TRUE(parlino::test::move_pointer(xvfb_->display(), 610, 500, true));
  (*shell)->sync_display();
  (*shell)->sync_display();
  EXPECT_EQ(presses, 1);
}

// Another client's server grab (XGrabServer) holds every reply of the X server to the others up for
// as long as it lasts. The main loop keeps turning meanwhile: the queries a frame of the capsule or
// a tick of the dock's hover makes (the pointer, a window's position, monitor and focus, the
// monitors' work areas) and a floating window's looks for a compositor (the compositor's selection
// is held, by a client that composites nothing) answer within their bound, with what was known.
TEST_F(GtkShellTest, AServerGrabOfAnotherClientHoldsUpNeitherTheMainLoopNorTheWindowsQueries) {
  // Closed at the end, which gives the selection up.
  std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(xvfb_->display().c_str()), XCloseDisplay);
  // The connection is declared before everything that uses it and so is destroyed last. The
  // clean-up of the root properties below and the shell itself are gone before it closes.
  ASSERT_TRUE(connection);
  Display* other = connection.get();
  const ::Window root = DefaultRootWindow(other);
  // Never mapped: the window exists only to own the selection.
  const ::Window owner = XCreateSimpleWindow(other, root, 0, 0, 1, 1, 0, 0, 0);
  // This selection announces a compositor for screen 0. Holding it makes the shell find one,
  // although this client draws nothing.
  XSetSelectionOwner(other, XInternAtom(other, "_NET_WM_CM_S0", False), owner, CurrentTime);
  // A window manager's check window (_NET_SUPPORTING_WM_CHECK, on the root and on itself), as on a
  // desktop: without one GDK reads the root's property again at each of its looks at the window
  // manager's hints (its own handlers' too), a round trip no bound of ours covers.
  const Atom check_atom = XInternAtom(other, "_NET_SUPPORTING_WM_CHECK", False);
  const Atom supported_atom = XInternAtom(other, "_NET_SUPPORTED", False);
  const ::Window check = XCreateSimpleWindow(other, root, -10, -10, 1, 1, 0, 0, 0);
  // The property must name the check window on both: a reader follows it from the root to the
  // window and trusts it only if the window names itself in turn.
  for (::Window w : {check, root})
    XChangeProperty(other, w, check_atom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check), 1);
  // An empty list, so this pretended window manager claims support for no hint.
  XChangeProperty(other, root, supported_atom, XA_ATOM, 32, PropModeReplace, nullptr, 0);
  struct CheckGone {  // the suite's later tests run without a window manager
    Display* display;
    ::Window root;
    Atom check, supported;
    // Runs even when an ASSERT leaves the test early. The sync makes sure that the server has
    // removed the properties before the next test starts.
    ~CheckGone() {
      XDeleteProperty(display, root, check);
      XDeleteProperty(display, root, supported);
      XSync(display, False);
    }
  } check_gone{other, root, check_atom, supported_atom};
  XSync(other, False);
  auto main = test::window_options("main", "/index.html");
  main.size = {400, 300};
  auto shell = GtkShell::create(config(main), Handlers{});
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  App app = (*shell)->app();
  Window main_window = *app.window("main");
  ASSERT_TRUE(main_window.focus());
  ASSERT_TRUE((*shell)->run_until([&] { return main_window.is_focused().value_or(false); }, kBound));
  auto options = test::window_options("voice-bar", "/index.html");
  options.size = {300, 80};
  options.position = Position{20, 20};
  // Transparent and on top, the kind of floating window that has a reason to look for a
  // compositor.
  options.transparent = options.always_on_top = true;
  options.focusable = options.decorations = false;
  auto floating = app.create_window(options);
  ASSERT_TRUE(floating && floating->show());
  // The position has to be known before the grab starts, because during it the shell can only
  // answer with what it already knows.
  ASSERT_TRUE((*shell)->run_until([&] { return floating->inner_position().has_value(); }, kBound));
  (*shell)->sync_display();
  // The values from before the grab. The answers given during it are compared with these.
  const auto cursor = app.cursor_position();
  const auto at = floating->inner_position();
  const auto outer_at = floating->outer_position();
  const auto outer_size = floating->outer_size();
  ASSERT_TRUE(cursor && at && outer_at && outer_size);
  // Outer values equal the requested ones because no window manager runs that could add a frame or
  // move the window.
  EXPECT_EQ(*outer_at, (Position{20, 20}));
  EXPECT_EQ(*outer_size, (Size{300, 80}));
  ASSERT_FALSE(floating->is_focused().value_or(true));

  XGrabServer(other);
  // Xlib buffers the request, and the grab begins only when it reaches the server. The sync
  // returns once it is in force, so the measurement below cannot start too early.
  XSync(other, False);
  // Atomic because the releasing thread writes it while the main thread reads it.
  std::atomic<bool> held{true};
  // From here until the join only this thread touches the second connection. The grab lasts five
  // seconds and the measurement two, which leaves three seconds between a loop that keeps turning
  // and one that was stuck until the release.
  std::thread release([&] {
    std::this_thread::sleep_for(5s);
    // Cleared before the server is released. A main loop that was blocked by the grab can go on
    // only after the release, and then surely finds false here.
    held = false;
    XUngrabServer(other);
    XSync(other, False);
  });
  int ticks = 0;
  // Fires every 20 ms, so about 100 times in the two seconds. The check below asks for 25, which
  // leaves room for a loaded machine but fails if the loop stood still for most of the time.
  const guint tick = g_timeout_add(
      20,
      [](gpointer n) -> gboolean {
        ++*static_cast<int*>(n);
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration slowest{};
  // Each keeps the last answer that was given. A query that fails leaves the earlier value, and
  // one that fails throughout leaves its variable empty, which the ASSERT below catches.
  std::optional<Position> cursor_meanwhile, at_meanwhile, outer_at_meanwhile;
  std::optional<Size> outer_size_meanwhile;
  // Both start with the value that would fail the test, so they pass only if the predicate has
  // really run and set them.
  bool focused_meanwhile = true, monitor_meanwhile = false;
  (*shell)->run_until(
      [&] {
        // The queries are timed together. The slowest round is kept, not the average, since a
        // single long wait is what would make the capsule stutter.
        const auto asked = std::chrono::steady_clock::now();
        if (auto c = app.cursor_position()) cursor_meanwhile = *c;
        if (auto p = floating->inner_position()) at_meanwhile = *p;
        if (auto p = floating->outer_position()) outer_at_meanwhile = *p;
        if (auto z = floating->outer_size()) outer_size_meanwhile = *z;
        focused_meanwhile = floating->is_focused().value_or(true);
        monitor_meanwhile =
            floating->current_monitor().value_or(std::nullopt).has_value() && app.monitors().has_value();
        slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
        // The predicate does the work and also ends the wait, after two seconds have passed.
        return std::chrono::steady_clock::now() - start >= 2s;
      },
      kBound);
  // Read before the join, because the thread has cleared it by the time the join returns.
  const bool grab_lasted = held;
  // The timer holds a pointer to the local counter, so it must be gone before the test returns.
  g_source_remove(tick);
  release.join();
  EXPECT_TRUE(grab_lasted) << "the main loop was held up until the grab ended";
  EXPECT_LT(slowest, 1s);
  EXPECT_GE(ticks, 25) << "the main loop's timer ran " << ticks << " times in 2 s";
  ASSERT_TRUE(cursor_meanwhile && at_meanwhile && outer_at_meanwhile && outer_size_meanwhile);
  EXPECT_EQ(*cursor_meanwhile, *cursor);
  EXPECT_EQ(*at_meanwhile, *at);
  EXPECT_EQ(*outer_at_meanwhile, *outer_at);
  EXPECT_EQ(*outer_size_meanwhile, *outer_size);
  EXPECT_FALSE(focused_meanwhile);
  EXPECT_TRUE(monitor_meanwhile);

  // Once the grab has ended, the queries are answered by the server again.
  ASSERT_TRUE(floating->set_outer_position(Position{60, 50}));
  // Old remembered values would still say 20, 20. Only fresh answers from the server can satisfy
  // this, and both the inner and the outer position have to follow.
  EXPECT_TRUE((*shell)->run_until(
      [&] {
        auto p = floating->inner_position();
        auto q = floating->outer_position();
        return p && *p == Position{60, 50} && q && *q == Position{60, 50};
      },
      kBound));
}

// Closing the main window hides it while the status item exists; without the item it stays.

// The main window and a transparent floating one run their pages in one web process, each with its
// own bridge (its calls arrive labelled with its window, events reach the window they are sent to)
// and outline; when that process crashes every page loads again, again in one process.
TEST_F(GtkShellTest, WindowsShareOneWebProcessAndReloadTheirPagesAfterItCrashes) {
  auto dispatcher = std::make_shared<Dispatcher>([](Job) {});
  // Counted by window label. A label not seen yet reads as zero.
  std::map<std::string, int> loads, pings;
  dispatcher->add("test_loaded", Mode::Inline,
                  [&](Window w) {
                    ++loads[w.label()];
                    return CommandResult<void>();
                  },
                  calling_window());
  dispatcher->add("test_pinged", Mode::Inline,
                  [&](Window w, std::string to) {
                    // Each ping carries the label it was sent to, so an event delivered to the
                    // wrong window shows up here as a mismatch.
                    EXPECT_EQ(to, w.label());
                    ++pings[w.label()];
                    return CommandResult<void>();
                  },
                  calling_window(), arg<std::string>("to"));
  Handlers handlers;
  handlers.invoke = [dispatcher](Invocation& inv) { return dispatcher->dispatch(inv); };
  auto main = test::window_options("main", "/pointer.html");
  main.size = {400, 300};
  auto c = config(main);
  // Runs in both windows and again after each reload. The listener is registered before
  // test_loaded is called, so once a load has been counted a ping can be sent without being
  // missed.
  c.init_scripts.push_back([] {
    return std::string(
        "addEventListener('DOMContentLoaded', () => {"
        "  window.__PARLINO__.listen('test:ping', (e) => window.__PARLINO__.invoke('test_pinged', {to: e.payload.to}));"
        "  window.__PARLINO__.invoke('test_loaded');"
        "});");
  });
  // Taken before the shell exists, so that web processes still around from earlier tests are not
  // counted as belonging to this one.
  const auto before = parlino::test::web_processes();
  auto shell = GtkShell::create(std::move(c), std::move(handlers));
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  App app = (*shell)->app();
  auto floating = test::window_options("voice_bar", "/pointer.html");
  floating.size = {200, 80};
  floating.transparent = true;
  floating.focusable = false;
  floating.decorations = false;
  ASSERT_TRUE(app.create_window(floating));
  auto both_loaded = [&](int times) { return loads["main"] >= times && loads["voice_bar"] >= times; };
  ASSERT_TRUE((*shell)->run_until([&] { return both_loaded(1); }, kBound));
  // The web processes that have appeared since the first look. It is called again after the crash,
  // when the killed process must have gone from the result.
  auto ours = [&] {
    std::set<int> now;
    std::ranges::set_difference(parlino::test::web_processes(), before, std::inserter(now, now.end()));
    return now;
  };
  const auto shared = ours();
  ASSERT_EQ(shared.size(), 1u) << "the floating window's page runs in the main window's process";

  for (const char* label : {"main", "voice_bar"}) ASSERT_TRUE(app.emit_to(label, "test:ping", Json{{"to", label}}));
  ASSERT_TRUE((*shell)->run_until([&] { return pings["main"] == 1 && pings["voice_bar"] == 1; }, kBound));
  // An extra call from the floating window alone. It brings the loads to 1 for main and 2 for
  // voice_bar, which is why the wait after the crash expects 2 and 3.
  ASSERT_TRUE(app.window("voice_bar")->eval("window.__PARLINO__.invoke('test_loaded')"));
  ASSERT_TRUE((*shell)->run_until([&] { return loads["voice_bar"] == 2; }, kBound));
  EXPECT_EQ(loads["main"], 1) << "a call is answered for the window that made it";

  // SIGKILL cannot be handled, so the web process ends without saying goodbye, as in a real crash.
  ASSERT_EQ(::kill(*shared.begin(), SIGKILL), 0);
  ASSERT_TRUE((*shell)->run_until([&] { return loads["main"] == 2 && loads["voice_bar"] == 3; }, kBound))
      << "each page loads again after the crash (loads: main " << loads["main"] << ", voice_bar " << loads["voice_bar"]
      << ")";
  const auto after = ours();
  EXPECT_EQ(after.size(), 1u) << "the reloaded pages share one process again";
  // A different process id shows that the pages run in a new process and that the wait was not met
  // by the old one.
  EXPECT_FALSE(after.contains(*shared.begin()));
  // The counts reach 2 only if the listeners were registered again in the reloaded pages.
  for (const char* label : {"main", "voice_bar"}) ASSERT_TRUE(app.emit_to(label, "test:ping", Json{{"to", label}}));
  EXPECT_TRUE((*shell)->run_until([&] { return pings["main"] == 2 && pings["voice_bar"] == 2; }, kBound))
      << "the bridges serve their windows after the reload";
}

TEST_F(GtkShellTest, ClosingTheMainWindowHidesItOnlyWithTheStatusItem) {
  // A new shell for each case, because the availability of the status item is handed to the
  // application as managed state.
  for (const bool item : {true, false}) {
    Handlers handlers;
    handlers.window_event = [](App& app, Window& w, WindowEvent& e) {
      if (w.label() != "main" || e.kind != WindowEvent::Kind::CloseRequested) return;
      // The close is stopped first in both cases, and close_main_window then decides between
      // hiding and leaving the window as it is. Without this call the window would be destroyed.
      e.prevent_close();
      tray::close_main_window(app);
    };
    auto main = test::window_options("main", "/index.html");
    main.size = {400, 300};
    auto shell = GtkShell::create(config(main), std::move(handlers));
    ASSERT_TRUE(shell) << shell.error().report();
    ASSERT_TRUE((*shell)->start());
    App app = (*shell)->app();
    (void)app.manage(std::make_shared<tray::TrayAvailability>(tray::TrayAvailability{item}));
    Window window = *app.window("main");
    // The window must be seen visible before it is closed, or a window that was not shown yet
    // would pass for a hidden one.
    ASSERT_TRUE((*shell)->run_until([&] { return window.is_visible().value_or(false); }, kBound));
    ASSERT_TRUE(window.close());
    (*shell)->sync_display();
    if (item) {
      // Hiding can be waited for. In the other case nothing is to happen, so the loop is turned a
      // little longer instead and the window is then checked to be still visible.
      EXPECT_TRUE((*shell)->run_until([&] { return !window.is_visible().value_or(true); }, kBound));
    } else {
      (*shell)->sync_display();
      EXPECT_TRUE(window.is_visible().value_or(false));
    }
    // Holds in both cases: hidden or not, the window can still be found by its label.
    EXPECT_TRUE(app.window("main")) << "the window is kept";
  }
}

TEST_F(GtkShellTest, PagesCannotLeaveTheApplicationOrigin) {
  // Has to be in place before the shell starts, since the page tries to leave as soon as it loads.
  log::Capture capture("parlino_client::shell=warn");
  std::vector<std::string> invoked;
  std::optional<std::string> still_here;
  auto dispatcher = std::make_shared<Dispatcher>([](Job) {});
  dispatcher->add("test_still_here", Mode::Inline,
                  [&](std::string href) {
                    still_here = href;
                    return CommandResult<void>();
                  },
                  arg<std::string>("href"));
  Handlers handlers;
  handlers.invoke = [&, dispatcher](Invocation& inv) {
    // Noted before the dispatcher looks at the name, so a call with an unknown command would be
    // listed too.
    invoked.push_back(inv.command);
    return dispatcher->dispatch(inv);
  };
  auto shell = GtkShell::create(config(test::window_options("main", "/foreign.html")), std::move(handlers));
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  auto refusals = [&] { return capture.with_message("navigation refused").size(); };
  // Two things are needed: the page's report that it is still there, and at least one logged
  // refusal. The report alone would not show that the page had tried to leave.
  ASSERT_TRUE((*shell)->run_until([&] { return still_here && refusals() >= 1; }, kBound));

  Window window = *(*shell)->app().window("main");
  // The refusal also covers the native side's own request, not just links and scripts in the page.
  EXPECT_FALSE(window.navigate("https://example.com/"));
  // The address is checked twice, as the page itself saw it and as the window gives it, so the two
  // cannot drift apart unnoticed.
  EXPECT_EQ(*still_here, "parlino-app://localhost/foreign.html");
  EXPECT_EQ(window.url(), "parlino-app://localhost/foreign.html");
  // Exactly one command arrived, from the application's own page. Together with the next check
  // this shows that no foreign page got as far as calling the bridge.
  EXPECT_EQ(invoked, std::vector<std::string>{"test_still_here"});
  EXPECT_TRUE(capture.with_message("invocation refused from a page of another origin").empty());
}

TEST_F(GtkShellTest, TheShellsLastHolderMayEndOnAnotherThread) {
  // A runtime task that outlives the shell (a capsule's pending hide) lets go of it on a worker.
  auto shell = GtkShell::create(config(test::window_options("main", "/index.html")), Handlers{});
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  // This App is now a second holder. After the reset below it is the last one, and the thread ends
  // it.
  std::optional<App> held((*shell)->app());
  shell->reset();
  // Joined at once, so the release is complete before the main thread goes on.
  std::thread([&] { held.reset(); }).join();
  // What the main thread must release goes at its next iteration.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // GTK and WebKit stay initialised in the process, so a shell that was not fully taken down could
  // get in the way of this second one.
  auto again = GtkShell::create(config(test::window_options("main", "/index.html")), Handlers{});
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_TRUE((*again)->start());
}

// A source that is always ready (an idle callback that stays) holds up neither a round trip to the
// display nor the shell's end. It gives up after a million dispatches, so that a drain until
// nothing is ready ends too, and fails.
constexpr int kAlwaysReadyGivesUp = 1'000'000;
TEST_F(GtkShellTest, AnAlwaysReadySourceHoldsUpNeitherASyncNorTheShellsEnd) {
  int dispatched = 0;
  // Starts the count again for each use, so the sync and the shell's end are measured separately.
  const auto always_ready = [&] {
    dispatched = 0;
    return g_idle_add(
        [](gpointer count) { return ++*static_cast<int*>(count) < kAlwaysReadyGivesUp ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
        &dispatched);
  };
  // After a million dispatches the source has removed itself, and removing it again by its id
  // would draw a complaint from GLib. Only a source that is still attached is removed here.
  const auto remove = [&](guint idle) {
    if (dispatched < kAlwaysReadyGivesUp) g_source_remove(idle);
  };
  auto shell = GtkShell::create(config(test::window_options("main", "/index.html")), Handlers{});
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  guint idle = always_ready();
  (*shell)->sync_display();
  // A sync that waits until nothing is ready would run through all the dispatches. One that waits
  // for the display's answer comes back long before.
  EXPECT_LT(dispatched, kAlwaysReadyGivesUp) << "the round trip ended only when the source gave up";
  remove(idle);
  idle = always_ready();
  // Ends the shell while the source is still ready, so a drain of pending work during its
  // destruction is put to the same test.
  shell->reset();
  EXPECT_LT(dispatched, kAlwaysReadyGivesUp) << "the shell's end came only when the source gave up";
  remove(idle);
}

TEST_F(GtkShellTest, APageMessageNestedTooDeepOrRepeatingAKeyIsRefusedAndTheShellKeepsServing) {
  bool deep_called = false;
  std::optional<std::string> answer;
  std::string repeated;
  auto dispatcher = std::make_shared<Dispatcher>([](Job) {});
  // The command does exist. A refusal therefore comes from reading the message, not from an
  // unknown name, and deep_called shows whether the handler was reached anyway.
  dispatcher->add("test_deep", Mode::Inline,
                  [&] {
                    deep_called = true;
                    return CommandResult<void>();
                  });
  // An ordinary call made after the refused ones. That it arrives is the proof that the bridge
  // still serves the page; it brings both refusals along as JSON text.
  dispatcher->add("test_deep_answer", Mode::Inline,
                  [&](std::string text, std::string repeated_text) {
                    answer = text;
                    repeated = repeated_text;
                    return CommandResult<void>();
                  },
                  arg<std::string>("answer"), arg<std::string>("repeated"));
  Handlers handlers;
  handlers.invoke = [dispatcher](Invocation& inv) { return dispatcher->dispatch(inv); };
  auto shell = GtkShell::create(config(test::window_options("main", "/deep.html")), std::move(handlers));
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  ASSERT_TRUE((*shell)->run_until([&] { return answer.has_value(); }, kBound)) << "the page never reported the answer";

  EXPECT_FALSE(deep_called);
  // The page sends the replies as text, so they are parsed here before their members can be
  // compared.
  const Json reply = Json::parse(*answer);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["value"], "malformed invocation: document nested deeper than 128 levels");
  // A repeated member would otherwise be dropped before any command reads its record.
  const Json repeated_reply = Json::parse(repeated);
  EXPECT_EQ(repeated_reply["ok"], false);
  EXPECT_EQ(repeated_reply["value"], "malformed invocation: object with a repeated key");
}

TEST_F(GtkShellTest, WebNotificationsOfAPageAreShownNatively) {
  auto notifier = std::make_shared<platform::sim::SimNotifier>();
  // Put in place before the shell starts, so that the page's notification reaches this recorder
  // instead of the desktop.
  platform::install_notifier(notifier);
  // Unlike in the other tests the runner carries out each job at once, on the calling thread. The
  // notification commands come from the shell and may hand over jobs, which a runner that drops
  // them would leave unanswered.
  auto dispatcher = std::make_shared<Dispatcher>([](Job job) { job(); });
  register_notification_commands(*dispatcher);
  std::optional<Json> seen;
  dispatcher->add("test_notification_shown", Mode::Inline,
                  [&](Json page) {
                    seen = page;
                    return CommandResult<void>();
                  },
                  arg<Json>("seen"));
  Handlers handlers;
  handlers.invoke = [dispatcher](Invocation& inv) { return dispatcher->dispatch(inv); };
  auto c = config(test::window_options("main", "/notification.html"));
  // Gives the page the script that ties its web notifications to the commands registered above. It
  // has to be added before the window is created.
  c.init_scripts.push_back(notification_script);
  auto shell = GtkShell::create(c, std::move(handlers));
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  ASSERT_TRUE((*shell)->run_until([&] { return seen.has_value(); }, kBound)) << "the page never saw its notification shown";

  // Compares the whole list, so a notification shown twice fails as well.
  EXPECT_EQ(notifier->shown(), (std::vector<platform::sim::SimNotifier::Shown>{{"Title", "Body"}}));
  EXPECT_EQ(*seen, (Json{{"permission", "granted"}, {"requested", "granted"}, {"fromCallback", "granted"},
                         {"title", "Title"}, {"body", "Body"}}));
}

// A connection to the private bus that can take a name and emit signals.
struct BusPeer {
  // Null when the connection could not be made. The test checks it before using the peer.
  GDBusConnection* connection = nullptr;

  explicit BusPeer(const std::string& address) : connection(parlino::test::connect_to_bus(address)) {}
  ~BusPeer() {
    if (connection) g_object_unref(connection);
  }
  // The signal has no destination, so it goes to all who subscribed. The flush returns only when
  // it has been sent, which keeps signals from one peer in the order of the calls.
  void prepare_for_sleep(bool going_to_sleep) {
    g_dbus_connection_emit_signal(connection, nullptr, kLogindPath, kLogindManager, "PrepareForSleep",
                                  g_variant_new("(b)", going_to_sleep), nullptr);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }
};

TEST_F(GtkShellTest, LogindResumeIsTheResumedRunEvent) {
  if (!bus_) GTEST_SKIP() << bus_why_not_;
  std::vector<RunEvent> events;
  Handlers handlers;
  handlers.run_event.push_back([&](App&, RunEvent e) { events.push_back(e); });
  auto shell = GtkShell::create(config(test::window_options("main", "/index.html")), std::move(handlers));
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  // Ready has already been reported when start() returns, so anything that comes later was caused
  // by the signals.
  ASSERT_EQ(events, std::vector{RunEvent::Ready});

  // The test hears logind's signals on the shell's own system-bus connection, after the shell:
  // once it has heard the last one, the shell has handled every signal sent before it.
  GDBusConnection* system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_TRUE(system_bus);
  int heard = 0;
  // The subscription names logind as the sender, so the bus name's owner is counted and the
  // impostor is not. That is why two signals are expected below although three are sent.
  const guint subscription = g_dbus_connection_signal_subscribe(
      system_bus, kLogindName, kLogindManager, "PrepareForSleep", kLogindPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer count) {
        ++*static_cast<int*>(count);
      },
      &heard, nullptr);

  // Both peers send the same signal on the same path. They differ only in that the second one owns
  // logind's name, which it must have before it sends anything.
  BusPeer impostor(bus_->address());
  BusPeer logind(bus_->address());
  ASSERT_TRUE(impostor.connection && logind.connection);
  ASSERT_TRUE(parlino::test::request_bus_name(logind.connection, kLogindName));
  impostor.prepare_for_sleep(false);  // not from logind: ignored
  logind.prepare_for_sleep(true);     // going to sleep: nothing yet
  logind.prepare_for_sleep(false);
  EXPECT_TRUE((*shell)->run_until([&] { return heard == 2; }, kBound));
  // One Resumed only. A second one would mean that the impostor's signal or the one for going to
  // sleep had been taken for a resume.
  EXPECT_EQ(events, (std::vector{RunEvent::Ready, RunEvent::Resumed}));
  // The callback writes to a local counter, so the subscription has to end before the test
  // returns. The connection is the shared one of the process, and only this test's reference to it
  // is given back.
  g_dbus_connection_signal_unsubscribe(system_bus, subscription);
  g_object_unref(system_bus);
}

}  // namespace
}  // namespace parlino::shell

namespace parlino::assets {
const AssetTable& web_fixture_assets();
}

namespace parlino::shell {
namespace {

// What the kit page reports about itself. The probe is the stored value of parlino-probe, or null
// when nothing has been stored.
struct KitState {
  std::string theme, canvas;
  Json probe;
};

// The fixture pages of the web build, with a command through which the kit page reports.
Handlers kit_handlers(std::optional<KitState>& last, std::shared_ptr<Dispatcher>& keep) {
  keep = std::make_shared<Dispatcher>([](Job) {});
  keep->add("test_kit_state", Mode::Inline,
            [&last](std::string theme, std::string canvas, Json probe) {
              // Each report replaces the one before. To wait for a new one, callers first reset
              // the variable and then cause the report.
              last = KitState{theme, canvas, probe};
              return CommandResult<void>();
            },
            arg<std::string>("theme"), arg<std::string>("canvas"), arg<Json>("probe"));
  Handlers h;
  h.invoke = [d = keep](Invocation& inv) { return d->dispatch(inv); };
  return h;
}

// Like config(), but for the web build's pages. The policy also allows inline styles, and the
// website data goes to the given folder, so two shells given the same folder share what they
// store.
ShellConfig kit_config(std::string label, const std::filesystem::path& data) {
  ShellConfig c;
  auto w = test::window_options(std::move(label), "/fixtures/kit.html");
  w.size = {480, 240};
  c.windows.push_back(std::move(w));
  c.assets = &assets::web_fixture_assets();
  c.content_security_policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
  c.website_data_dir = data;
  return c;
}

struct Png {
  cairo_surface_t* s;
  explicit Png(const std::filesystem::path& p) : s(cairo_image_surface_create_from_png(p.c_str())) {}
  ~Png() { cairo_surface_destroy(s); }
  // Cairo keeps a pixel as a 32-bit number with the alpha or an unused byte on top. The mask
  // removes that byte, so an opaque 0xfffcfcfc reads as 0xfcfcfc. The stride counts bytes, which
  // is why the row is found before the cast. The position is not checked, so callers must stay
  // inside the picture.
  std::uint32_t at(int x, int y) const {
    const auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xffffffu;
  }
  int width() const { return cairo_image_surface_get_width(s); }
  int height() const { return cairo_image_surface_get_height(s); }
};

TEST_F(GtkShellTest, KitPageDrawsTheCanvasTokenInLightAndDark) {
  parlino::test::TempDir data;
  std::optional<KitState> state;
  std::shared_ptr<Dispatcher> dispatcher;
  auto shell = GtkShell::create(kit_config("main", data.path()), kit_handlers(state, dispatcher));
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  // The first report shows that the page has loaded. Only then can the script below count on
  // window.__setTheme.
  ASSERT_TRUE((*shell)->run_until([&] { return state.has_value(); }, kBound)) << "the kit page never reported";
  struct Case {
    std::string theme, canvas;
    std::uint32_t pixel;
  };
  // The text and the number are the same colour written in two ways: 252 is 0xfc and 18 is 0x12.
  // One is what the page computes, the other what is drawn.
  for (const Case& c : {Case{"light", "rgb(252, 252, 252)", 0xfcfcfc}, Case{"dark", "rgb(18, 18, 18)", 0x121212}}) {
    // Must come before the script runs; otherwise the report of the previous theme would end the
    // wait at once.
    state.reset();
    ASSERT_TRUE((*shell)->app().window("main")->eval("window.__setTheme('" + c.theme + "')"));
    ASSERT_TRUE((*shell)->run_until([&] { return state.has_value(); }, kBound));
    EXPECT_EQ(state->theme, c.theme);
    EXPECT_EQ(state->canvas, c.canvas);
    const auto png = data.path() / (c.theme + ".png");
    ASSERT_TRUE((*shell)->snapshot_png("main", png, kBound));
    Png image(png);
    ASSERT_GT(image.width(), 200);
    // Opposite corners, a few pixels in from the edge, so a canvas that covers just part of the
    // window is noticed.
    EXPECT_EQ(image.at(image.width() - 5, image.height() - 5), c.pixel) << c.theme;
    EXPECT_EQ(image.at(5, 5), c.pixel) << c.theme;
    // Counts the pixels that differ from the canvas in an area of 200 by 56, so 11200 in all. More
    // than 200 of them must differ, which needs no exact knowledge of the font.
    int text = 0;
    for (int y = 40; y < 96; ++y)
      for (int x = 40; x < 240; ++x) text += image.at(x, y) != c.pixel;
    EXPECT_GT(text, 200) << "the heading's text is drawn in " << c.theme;
  }
}

TEST_F(GtkShellTest, LocalStorageIsSharedByWindowsAndKeptAcrossRuns) {
  parlino::test::TempDir data;
  {
    std::optional<KitState> state;
    std::shared_ptr<Dispatcher> dispatcher;
    auto shell = GtkShell::create(kit_config("main", data.path()), kit_handlers(state, dispatcher));
    ASSERT_TRUE(shell) << shell.error().report();
    ASSERT_TRUE((*shell)->start());
    ASSERT_TRUE((*shell)->run_until([&] { return state.has_value(); }, kBound));
    // A new data folder, so nothing may be stored yet. This makes sure that the value read later
    // comes from this test.
    EXPECT_TRUE(state->probe.is_null());
    ASSERT_TRUE((*shell)->app().window("main")->eval("localStorage.setItem('parlino-probe', '42')"));
    // Cleared before the second window is created, so the next report can only be caused by that
    // window's page.
    state.reset();
    auto second = test::window_options("settings", "/fixtures/kit.html");
    second.size = {320, 200};
    ASSERT_TRUE((*shell)->app().create_window(second));
    ASSERT_TRUE((*shell)->run_until([&] { return state.has_value(); }, kBound));
    EXPECT_EQ(state->probe, "42") << "a second window reads what the first wrote";
  }
  // The first shell has ended with its scope. The comparison is exact: the owner may read, write
  // and enter, and any right for the group or others fails it.
  for (const char* folder : {"data", "cache"})
    EXPECT_EQ(std::filesystem::status(data.path() / folder).permissions(), std::filesystem::perms::owner_all)
        << "the store's " << folder << " folder is the user's alone";
  std::optional<KitState> state;
  std::shared_ptr<Dispatcher> dispatcher;
  // A new shell on the same folder, started after the first one has gone. The value must therefore
  // come from disk and not from memory the two windows shared.
  auto shell = GtkShell::create(kit_config("main", data.path()), kit_handlers(state, dispatcher));
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  ASSERT_TRUE((*shell)->run_until([&] { return state.has_value(); }, kBound));
  EXPECT_EQ(state->probe, "42") << "the next run reads it too";
}

// A file the page saves through a download link (a blob of its own) lands in the user's download
// folder under its name, next to what is there, never over it.
TEST_F(GtkShellTest, APageDownloadLandsInTheDownloadFolderUnderAFreeName) {
  namespace fs = std::filesystem;
  // Not the usual folder name, so the file can land here only if the user's setting was read.
  const fs::path folder = home_->path() / "Fetched";
  fs::create_directories(home_->path() / "config");
  // This is the file in which desktops on Linux record the user's folders. It is written before
  // the shell is created, so that the setting is there when the folder is first looked up.
  std::ofstream(home_->path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  fs::create_directories(folder);
  std::ofstream(folder / "report.csv") << "kept";
  parlino::test::TempDir data;
  std::optional<KitState> state;
  std::shared_ptr<Dispatcher> dispatcher;
  auto shell = GtkShell::create(kit_config("main", data.path()), kit_handlers(state, dispatcher));
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  ASSERT_TRUE((*shell)->run_until([&] { return state.has_value(); }, kBound));
  // Clicks a link to a blob, as a page does to save its own data. The doubled braces are fmt's way
  // to write single ones. The text is pasted into a quoted script string, so it must contain no
  // quote or backslash.
  auto save = [&](std::string_view text) {
    return (*shell)->app().window("main")->eval(fmt::format(
        "(() => {{ const a = document.createElement('a'); a.href = URL.createObjectURL(new Blob(['{}'], "
        "{{type: 'text/csv'}})); a.download = 'report.csv'; document.body.append(a); a.click(); a.remove(); }})()",
        text));
  };
  auto entries = [&] { return std::distance(fs::directory_iterator(folder), fs::directory_iterator()); };
  auto text = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(save("first"));
  ASSERT_TRUE((*shell)->run_until([&] { return fs::exists(folder / "report (1).csv"); }, kBound)) << "the first download";
  // Started only after the first file has appeared. With both under way at once, either could have
  // got the number 1.
  ASSERT_TRUE(save("second"));
  ASSERT_TRUE((*shell)->run_until([&] { return fs::exists(folder / "report (2).csv"); }, kBound)) << "the second download";
  // The part files go once the web engine has let the download go.
  EXPECT_TRUE((*shell)->run_until([&] { return entries() == 3; }, kBound)) << entries() << " entries";
  // The contents are checked one by one, since the right names alone would not show that nothing
  // was overwritten or mixed up.
  EXPECT_EQ(text(folder / "report.csv"), "kept");
  EXPECT_EQ(text(folder / "report (1).csv"), "first");
  EXPECT_EQ(text(folder / "report (2).csv"), "second");
  // A download begins as a navigation to the blob, so the address shows that the page itself was
  // not replaced.
  EXPECT_EQ((*shell)->app().window("main")->url(), asset_url("/fixtures/kit.html")) << "the page stays";
}

// The main window's page with the permission page over it, as a macOS account without the
// Accessibility grant sees it after signing in: its cards, the illustration, Continue held back.
TEST_F(GtkShellTest, ThePermissionPageStandsBeforeTheCourseInLightAndDark) {
  parlino::test::TempDir data;
  auto dispatcher = std::make_shared<Dispatcher>([](Job) {});
  // The page learns its platform from this answer, which is how the macOS page can be drawn here
  // under GTK. The microphone is allowed and Accessibility is not, so exactly one permission holds
  // the user back.
  const Json status = {{"platform", "macos"},
                       {"microphone_authorization", "authorized"},
                       {"permissions", {{"accessibility", {{"supported", true}, {"authorized", false}}}}}};
  int status_reads = 0;
  bool step_read = false;
  std::optional<Json> report;
  // Makes a command handler that gives the same answer at every call. The value is copied into the
  // handler, so it does not depend on the temporary it was built from.
  auto answer = [](Json value) { return [value] { return CommandResult<Json>(value); }; };
  dispatcher->add("ui_language_state", Mode::Inline,
                  answer({{"preference", "system"}, {"resolvedLocale", "en-US"}, {"revision", 0}}));
  dispatcher->add("ui_theme_state", Mode::Inline,
                  answer({{"preference", "light"}, {"resolved", "light"}, {"palette", "neutral"}}));
  dispatcher->add("auth_state", Mode::Inline, answer({{"authenticated", true}, {"local_session_available", true}}));
  dispatcher->add("ui_state", Mode::Inline,
                  answer({{"settings", Json::object()}, {"settings_revision", 1}, {"history", Json::array()}}));
  // Counts its calls, because the page polls this command while it is open. The count later serves
  // as a sign of life from the page.
  dispatcher->add("desktop_platform_status", Mode::Inline, [&] {
    ++status_reads;
    return CommandResult<Json>(status);
  });
  // Reports the step as not done, so the page has a reason to open. The flag records that it
  // asked.
  dispatcher->add("onboarding_permissions_state", Mode::Inline, [&] {
    step_read = true;
    return CommandResult<Json>(Json{{"done", false}});
  });
  dispatcher->add("test_perm_report", Mode::Inline,
                  [&](Json value) {
                    report = std::move(value);
                    return CommandResult<void>();
                  },
                  arg<Json>("report"));
  Handlers handlers;
  handlers.invoke = [dispatcher](Invocation& inv) { return dispatcher->dispatch(inv); };
  ShellConfig config;
  auto window = test::window_options("main", "/index.html");
  window.size = {1200, 800};
  config.windows.push_back(std::move(window));
  config.assets = &assets::web_fixture_assets();
  config.content_security_policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";
  config.website_data_dir = data.path();
  auto shell = GtkShell::create(std::move(config), std::move(handlers));
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  // The page asked for the step and then polls the status while it is open.
  ASSERT_TRUE((*shell)->run_until([&] { return step_read && status_reads >= 4; }, kBound))
      << "the permission page never opened (" << status_reads << " status reads)";
  // Reads the state from the document itself. An image counts only if it is complete and has a
  // width, since complete is also true for one that failed to load.
  const std::string probe =
      "window.__PARLINO__.invoke('test_perm_report', {report: {"
      "open: window.parlinoPermOnboarding.isOpen(),"
      "cards: [...document.querySelectorAll('[data-perm-kind]')].map((c) => [c.dataset.permKind, c.dataset.state, "
      "c.classList.contains('is-focus')]),"
      "continueDisabled: document.querySelector('[data-perm-continue]').disabled,"
      "images: [...document.querySelectorAll('.perm-onboarding-slide')].filter((i) => i.complete && i.naturalWidth > 0).length,"
      "title: document.querySelector('.perm-onboarding-title').textContent}})";
  ASSERT_TRUE((*shell)->app().window("main")->eval(probe));
  ASSERT_TRUE((*shell)->run_until([&] { return report.has_value(); }, kBound));
  EXPECT_EQ((*report)["open"], true);
  // The order matters as well: Accessibility comes first and has the focus because it is the one
  // still missing.
  EXPECT_EQ((*report)["cards"], Json::parse(R"([["accessibility","denied",true],["microphone","allowed",false]])"));
  EXPECT_EQ((*report)["continueDisabled"], true);
  EXPECT_EQ((*report)["images"], 2) << "both Accessibility illustrations load";
  EXPECT_EQ((*report)["title"], "Allow access");

  for (const char* theme : {"light", "dark"}) {
    // The attribute selects the colours, and the event tells the page's scripts that the
    // appearance has changed.
    const std::string set = std::string("document.documentElement.setAttribute('data-theme', '") + theme +
                            "'); window.dispatchEvent(new Event('parlino:appearance-updated'));";
    ASSERT_TRUE((*shell)->app().window("main")->eval(set));
    // The next status read comes from the page after it has been sent the change. Waiting for it
    // gives the page a turn to apply the theme before the picture is taken.
    const int seen = status_reads;
    ASSERT_TRUE((*shell)->run_until([&] { return status_reads > seen; }, kBound)) << "the poll goes on";
    const auto png = data.path() / (std::string("permission_page_") + theme + ".png");
    ASSERT_TRUE((*shell)->snapshot_png("main", png, kBound));
    Png image(png);
    ASSERT_GT(image.width(), 600);
    const std::uint32_t canvas = std::string(theme) == "dark" ? 0x121212 : 0xfcfcfc;
    // A lower corner, away from cards and text, has to show the plain canvas of the theme.
    EXPECT_EQ(image.at(5, image.height() - 5), canvas) << theme << ": the page covers the window";
    // Looks at the middle half of the height and the middle four fifths of the width. In a picture
    // of 1200 by 800 that is x from 120 to 1079 and y from 200 to 599.
    int drawn = 0;
    for (int y = image.height() / 4; y < image.height() * 3 / 4; ++y)
      for (int x = image.width() / 10; x < image.width() * 9 / 10; ++x) drawn += image.at(x, y) != canvas;
    EXPECT_GT(drawn, 5000) << theme << ": cards and illustration are drawn";
    const auto kept = std::filesystem::path(PARLINO_TEST_BINARY_DIR) / png.filename();
    // The same steps as for the picture of the first page test: a copy under a name with the
    // process id, then a rename over the old picture.
    const auto part = kept.string() + "." + std::to_string(::getpid());
    std::filesystem::copy_file(png, part, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(part, kept);
  }
}

// A shown chooser dialog of this process, if any.
GtkWidget* open_chooser() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  // Frees the list alone; the windows in it are not owned by the caller.
  g_list_free(all);
  return found;
}

// Counts the critical messages and warnings of GTK, GDK and GObject while it lives.
class ToolkitComplaints {
 public:
  ToolkitComplaints() {
    // The handlers receive the address of seen_, so the object must stay where it is while they
    // are installed. GLib hands a matching message to them in place of its default handler.
    for (const char* domain : kDomains)
      ids_.push_back(g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), count, &seen_));
  }
  ~ToolkitComplaints() {
    // An id is valid only together with its domain. The ids were added in the order of kDomains,
    // so the same index finds both.
    for (std::size_t i = 0; i < ids_.size(); ++i) g_log_remove_handler(kDomains[i], ids_[i]);
  }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  static void count(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer data) {
    // The text is copied, since GLib's message is valid only during the call.
    static_cast<std::vector<std::string>*>(data)->push_back(fmt::format("{}: {}", domain, message));
  }
  static constexpr const char* kDomains[] = {"Gtk", "Gdk", "GLib-GObject"};
  std::vector<guint> ids_;
  std::vector<std::string> seen_;
};

// File panels opened by a page's command, inside the web view's message callback as the
// dictionary's import and export open theirs, with a notice window shown and destroyed before
// each: fifty in one session, cancelled, accepted and closed in turn, each answered once and only
// after the command returned, with no complaint from the toolkit.
TEST_F(GtkShellTest, FiftyFilePanelsBetweenNoticeWindowsAreEachAnsweredOnce) {
  parlino::test::TempDir chosen;
  platform::install_file_dialog(std::make_shared<platform::linux_desktop::GtkFileDialog>());
  // Removes the dialog implementation even when an ASSERT ends the test early. It is declared
  // before the shell and so runs after the shell has been destroyed.
  struct Restore {
    ~Restore() { platform::install_file_dialog(nullptr); }
  } restore;
  ToolkitComplaints complaints;
  std::vector<platform::FileDialog::Answer> answers;
  bool ready = false, in_command = false, answered_in_command = false;
  auto dispatcher = std::make_shared<Dispatcher>([](Job) {});
  dispatcher->add("test_panels_ready", Mode::Inline, [&] {
    ready = true;
    return CommandResult<void>();
  });
  dispatcher->add("test_open_panel", Mode::Inline,
                  [&](Window caller) {
                    // The panel is given the calling window's native id, or 0 when that cannot be
                    // had.
                    platform::FileDialogRequest request{"Export dictionary", "CSV files", "words.csv", {"csv"},
                                                        caller.native_id().value_or(0)};
                    // True exactly while show() runs. An answer that comes in that time is caught
                    // by the callback below, and once noted it is not forgotten when later panels
                    // behave well.
                    in_command = true;
                    platform::file_dialog()->show(request, [&](platform::FileDialog::Answer answer) {
                      answered_in_command = answered_in_command || in_command;
                      answers.push_back(std::move(answer));
                    });
                    in_command = false;
                    return CommandResult<void>();
                  },
                  calling_window());
  std::set<std::string> loaded;
  Handlers handlers;
  handlers.invoke = [dispatcher](Invocation& inv) { return dispatcher->dispatch(inv); };
  handlers.page_load = [&](Window& w, PageLoadPhase phase) {
    if (phase == PageLoadPhase::Finished) loaded.insert(w.label());
  };
  auto main = test::window_options("main", "/panels.html");
  main.size = {400, 300};
  auto shell = GtkShell::create(config(main), std::move(handlers));
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  App app = (*shell)->app();
  ASSERT_TRUE((*shell)->run_until([&] { return ready; }, kBound)) << "the page never became ready";

  constexpr std::size_t kPanels = 50;
  // The remainder of i by 3 picks how the panel ends: 17 are cancelled, 17 accepted and 16 closed.
  // Mixing them lets each way follow another.
  for (std::size_t i = 0; i < kPanels; ++i) {
    const std::string label = fmt::format("notice-{}", i);
    auto notice = test::window_options(label, "/index.html");
    notice.size = {240, 120};
    notice.focusable = false;
    auto window = app.create_window(notice);
    ASSERT_TRUE(window) << window.error().report();
    // The notice must have loaded its page before it is destroyed, so that each round takes down a
    // window with a living web view.
    ASSERT_TRUE((*shell)->run_until([&] { return loaded.contains(label); }, kBound)) << label;
    ASSERT_TRUE(window->destroy());

    // The event makes the page call test_open_panel, so the panel is opened from within the web
    // view's message callback and not directly by the test.
    ASSERT_TRUE(app.emit_to("main", "test:panel", Json::object()));
    GtkWidget* chooser = nullptr;
    // The predicate also stores the dialog it finds, which the cases below then use.
    ASSERT_TRUE((*shell)->run_until([&] { return (chooser = open_chooser()) != nullptr; }, kBound)) << "panel " << i;
    const auto path = chosen.path() / fmt::format("words-{}.csv", i);
    switch (i % 3) {
      case 0: gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL); break;
      case 1: {  // a name typed in place of the proposed one, and Return
        // Keys can reach the dialog only once its window is viewable on the X server, which may be
        // a moment after GTK has mapped it.
        ASSERT_TRUE((*shell)->run_until([&] { return gdk_window_is_viewable(gtk_widget_get_window(chooser)); }, kBound));
        // Makes the expected path predictable: the typed name is joined to this folder.
        ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), chosen.path().c_str()));
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "");
        const std::string name = path.filename().string();
        ASSERT_TRUE(parlino::test::type_into_window(xvfb_->display(), "Export dictionary", name));
        // The Save button, insensitive while the name is empty, follows the typed name a moment
        // later; a Return before that activates nothing, as it would for a person.
        GtkWidget* save = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        ASSERT_TRUE((*shell)->run_until(
            [&] {
              gchar* typed = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
              const bool seen = typed && name == typed;
              g_free(typed);
              return seen && gtk_widget_is_sensitive(save);
            },
            kBound))
            << "panel " << i;
        ASSERT_TRUE(parlino::test::type_into_window(xvfb_->display(), "Export dictionary", "\n"));
        break;
      }
      // Closes the dialog as the window's close button would, without a response chosen by the
      // user. It must still be answered, with no path.
      default: gtk_window_close(GTK_WINDOW(chooser)); break;
    }
    // Exactly one more answer, and the dialog gone. Only then does the next round start, so
    // open_chooser cannot find the old dialog again.
    ASSERT_TRUE((*shell)->run_until([&] { return answers.size() == i + 1 && !open_chooser(); }, kBound))
        << "panel " << i;
    const auto& answer = answers.back();
    // Cancelling and closing are no errors: the answer holds a value in all three cases, and that
    // value is empty when no file was chosen.
    ASSERT_TRUE(answer) << answer.error().report();
    EXPECT_EQ(*answer, i % 3 == 1 ? std::optional<std::string>(path.string()) : std::nullopt) << "panel " << i;
  }
  (*shell)->sync_display();
  // The sync before this gives a late second answer the chance to arrive, which would make the
  // total more than fifty.
  EXPECT_EQ(answers.size(), kPanels);
  EXPECT_FALSE(answered_in_command) << "a panel answered before its command returned";
  // Compared with an empty list rather than by size, so that a failure prints the toolkit's
  // messages.
  EXPECT_EQ(complaints.seen(), std::vector<std::string>{});
}

}  // namespace
}  // namespace parlino::shell
