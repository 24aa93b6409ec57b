// Delivery on X11: the clipboard backend against another X client, XTest paste into a GTK editor
// read back over AT-SPI, under a private Xvfb with a private session bus and accessibility bus.
#include <gtest/gtest.h>

#include <thread>

#include "context/capture.h"
#include "context/text.h"
#include "core/log.h"
#include "delivery/clipboard_transaction.h"
#include "delivery/delivery.h"
#include "delivery/paste.h"
#include "platform/hotkey.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/proc_identity.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_key_poster.h"
#include "platform/linux/x11_keyboard.h"
#include "platform/linux/x11_window_server.h"
#include "support/accessibility_desktop.h"
#include "support/scoped_env.h"
#include "support/xvfb.h"
#include "support/x11_selection_client.h"

namespace parlino::delivery::test {
namespace {

using namespace std::chrono_literals;
using parlino::test::SelectionClient;
constexpr std::size_t kMiB = 1024 * 1024;

// The delivery's log, for failure messages.
std::string trail(const log::Capture& logs) {
  // Keeps only events whose target begins with the delivery prefix, one per line, with fields
  // appended as " name=value". The result is empty when nothing matched. Tests stream it into an
  // expectation, so it is built only when that expectation fails.
  std::string out;
  for (const auto& e : logs.events()) {
    if (!e.target.starts_with("parlino_client::delivery")) continue;
    out += "\n  " + e.message;
    for (const auto& f : e.fields) out += " " + f.name + "=" + f.value.to_string();
  }
  return out;
}

// Reproducible bytes for checking large transfers. Byte i steps by 131, which is odd, so 256
// consecutive bytes within a block take 256 different values, zero included. The i >> 9 term
// shifts the sequence by one every 512 bytes, so a dropped or repeated block shows up. With seed 1
// the first bytes are 7, 138 and 13 (269 & 0xFF). Seeds 0 to 6 start at 0 to 42, so parts swapped
// between targets differ too.
std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

// A key poster that runs a hook right after the real one posted its events.
class HookedPoster final : public platform::KeyPoster {
 public:
  HookedPoster(std::shared_ptr<platform::KeyPoster> inner, std::function<void()> after)
      : inner_(std::move(inner)), after_(std::move(after)) {}
  bool trusted() override { return inner_->trusted(); }
  bool request_permission() override { return inner_->request_permission(); }
  bool modifier_is_down() override { return inner_->modifier_is_down(); }
  std::unique_ptr<platform::KeySequence> create(platform::SyntheticShortcut s, std::uint64_t window) override {
    struct Sequence final : platform::KeySequence {
      std::unique_ptr<platform::KeySequence> inner;
      std::function<void()> after;
      void post() override {
        inner->post();
        // Runs on the posting thread before post() returns, so the delivery cannot go on to its
        // next step until the hook is done.
        after();
      }
    };
    auto inner = inner_->create(s, window);
    // A refused shortcut stays refused: without an inner sequence there is nothing to wrap, and
    // the caller sees the same null as from the real poster.
    if (!inner) return nullptr;
    auto seq = std::make_unique<Sequence>();
    seq->inner = std::move(inner);
    seq->after = after_;
    return seq;
  }

 private:
  std::shared_ptr<platform::KeyPoster> inner_;
  std::function<void()> after_;
};

// Gives a test a private desktop, the X11 backends installed process-wide, and a second X client
// that plays the other application. The accessibility side is added only by start_editor, so tests
// about the clipboard alone run without it.
class LinuxDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    desktop = parlino::test::AccessibilityDesktop::start(why_not);
    // A skip here also skips the test body, but gtest still runs TearDown, which therefore has to
    // cope with members that are still null.
    if (!desktop) GTEST_SKIP() << why_not;
    // Must come before the backends below are made: they take no display argument and would
    // otherwise look at the developer's own session.
    env.set("DISPLAY", desktop->display()).set("DBUS_SESSION_BUS_ADDRESS", desktop->session_bus());
    platform::install_keyboard_platform(std::make_shared<platform::linux_desktop::X11Keyboard>());
    platform::install_clipboard(std::make_shared<platform::linux_desktop::X11Clipboard>());
    // Kept in the fixture as well as installed, so a test can wrap it in a HookedPoster or ask it
    // for a key sequence directly.
    poster = std::make_shared<platform::linux_desktop::X11KeyPoster>();
    platform::install_key_poster(poster);
    other = SelectionClient::open(desktop->display());
    ASSERT_TRUE(other);
  }
  void TearDown() override {
    // The editor and the other client go first, while the X server is still running; the desktop
    // itself ends with the fixture's members. Clearing the backends keeps the next test from using
    // one tied to this display.
    program.reset();
    other.reset();
    platform::install_clipboard(nullptr);
    platform::install_key_poster(nullptr);
    platform::install_keyboard_platform(nullptr);
    platform::ax::install_accessibility(nullptr);
    platform::install_window_server(nullptr);
    platform::install_process_table(nullptr);
  }

  // The GTK editor with the focus, captured once it registered over AT-SPI.
  context::TargetContext start_editor(std::vector<std::string> args = {}, std::string_view role = "AXTextField") {
    platform::ax::install_accessibility(
        std::make_shared<platform::linux_desktop::AtspiAccessibility>(desktop->accessibility_bus()));
    platform::install_window_server(std::make_shared<platform::linux_desktop::X11WindowServer>());
    platform::install_process_table(std::make_shared<platform::linux_desktop::ProcProcessTable>());
    std::string why_not;
    program = parlino::test::GtkTarget::start(*desktop, std::move(args), why_not);
    EXPECT_TRUE(program) << why_not;
    if (role == "AXButton") {
      EXPECT_TRUE(program->command("focus button"));
    }
    auto target = context::capture();
    // Up to 200 waits of 50 ms, about 10 s, for the program to appear over AT-SPI with the wanted
    // role focused. A capture that succeeds with another role keeps the loop going.
    for (int i = 0; i < 200 && (!target || target->role != role); ++i) {
      std::this_thread::sleep_for(50ms);
      target = context::capture();
    }
    // EXPECT because gtest's ASSERT cannot be used in a function that returns a value. It checks
    // only that a capture succeeded, so a test that depends on the role asserts it on the result.
    // The error is read only on failure, when there is one.
    EXPECT_TRUE(target) << target.error().report();
    return target.value_or(context::TargetContext{});
  }

  // Takes the insertion lock and hands its ownership to the transaction. A successful Result can
  // still hold a null pointer, so the tests assert both tx and *tx before using it.
  Result<std::unique_ptr<ClipboardPasteTransaction>> lease(const std::string& text) {
    return ClipboardPasteTransaction::begin(text, "0d2b8a36-1f0e-4c55-9d6b-3c2f6e1a9b77", {},
                                            std::unique_lock(INSERTION_LOCK));
  }

  // Compares names in the order given as well as the bytes, so a reordered, missing or extra
  // target fails. An ASSERT in here leaves only this helper; the calling test continues.
  void expect_served(const SelectionClient::Targets& targets) {
    auto names = other->targets("CLIPBOARD");
    ASSERT_TRUE(names);
    std::vector<std::string> expected;
    for (const auto& [name, _] : targets) expected.push_back(name);
    EXPECT_EQ(*names, expected);
    for (const auto& [name, bytes] : targets) {
      auto read = other->read("CLIPBOARD", name);
      ASSERT_TRUE(read) << name;
      // Compared inside EXPECT_TRUE so that a mismatch reports the size and does not print
      // megabytes of binary data.
      EXPECT_TRUE(*read == bytes) << name << ": " << read->size() << " bytes";
    }
  }

  // Members are destroyed in reverse order: the poster, the other client and the editor go before
  // the desktop they connect to, and the environment goes last.
  parlino::test::ScopedEnv env;
  std::unique_ptr<parlino::test::AccessibilityDesktop> desktop;
  std::unique_ptr<parlino::test::GtkTarget> program;
  std::unique_ptr<SelectionClient> other;
  std::shared_ptr<platform::KeyPoster> poster;
};

TEST_F(LinuxDeliveryTest, PastesIntoTheEditorWithControlV) {
  auto target = start_editor();
  ASSERT_TRUE(other->own("CLIPBOARD", {{"UTF8_STRING", "kept"}}));
  ASSERT_TRUE(other->own("PRIMARY", {{"UTF8_STRING", "middle click"}}));
  // Has to exist before deliver runs, because the branch below picks the expected outcome from
  // what was logged.
  log::Capture logs;
  auto result = deliver(target, "dictated ");
  ASSERT_TRUE(result) << result.error().report();
  // Each AT-SPI call is bounded by 50 ms. On a loaded machine the receipt's read can run out, and
  // the road then pastes once without confirmation, leaving the text on the clipboard.
  if (!logs.with_message("AX receipt unavailable; pasting once without confirmation").empty()) {
    EXPECT_EQ(*result, (Delivered{DeliveryMethod::Clipboard, true})) << trail(logs);
  } else {
    EXPECT_EQ(*result, (Delivered{DeliveryMethod::AutoInsert, false})) << trail(logs);
    // Checked only on the confirmed path, where the earlier clipboard is put back; on the other
    // path the dictated text is still there.
    EXPECT_EQ(other->read("CLIPBOARD", "UTF8_STRING"), "kept");
  }
  // An unconfirmed paste may still be on its way: the editor answers once its entry holds as many
  // characters as the pasted text makes, and nothing reads the field over AT-SPI meanwhile.
  const std::string pasted = "hellodictated  world";
  // The expected text is "hello" + "dictated " + " world", 5 + 9 + 6 = 20 characters. The two
  // spaces are the pasted one and the one already in the entry.
  EXPECT_EQ(program->await_entry_text(10s, pasted.size()), pasted);
  EXPECT_TRUE(other->owns("PRIMARY"));
}

TEST_F(LinuxDeliveryTest, ALeaseGivesEveryTargetBackAndLeavesPrimary) {
  const SelectionClient::Targets user{
      {"text/html", "<b>kept</b>"}, {"UTF8_STRING", "kept"}, {"image/png", pattern(kMiB, 1)}};
  // X11 has no way to hand a selection back to its former owner, so giving content back means
  // serving a copy of it. That is why the targets are read again byte for byte afterwards, while
  // PRIMARY must still belong to the other client.
  ASSERT_TRUE(other->own("CLIPBOARD", user));
  ASSERT_TRUE(other->own("PRIMARY", {{"UTF8_STRING", "middle click"}}));
  auto tx = lease("temporary");
  ASSERT_TRUE(tx) << tx.error().report();
  ASSERT_TRUE(*tx);
  EXPECT_EQ(other->read("CLIPBOARD", "UTF8_STRING"), "temporary");
  // The lease marks its content with its own id as an extra target, readable by any client, beside
  // the text.
  EXPECT_EQ(other->read("CLIPBOARD", "application/x-parlino-transaction"), (*tx)->id());
  EXPECT_TRUE(ClipboardPasteTransaction::restore_if_unchanged(std::move(*tx)).value());
  expect_served(user);
  EXPECT_TRUE(other->owns("PRIMARY"));
  EXPECT_EQ(other->read("PRIMARY", "UTF8_STRING"), "middle click");
}

// Content we own (a copy of ours) is read from our own item, as the server would have fetched it.
TEST_F(LinuxDeliveryTest, ALeaseOverOurOwnCopyGivesItBack) {
  ASSERT_TRUE(copy_to_clipboard("our copy"));
  auto tx = lease("temporary");
  ASSERT_TRUE(tx) << tx.error().report();
  ASSERT_TRUE(*tx);
  EXPECT_EQ(other->read("CLIPBOARD", "UTF8_STRING"), "temporary");
  // The two fallbacks are opposite on purpose: an error becomes false here and true on the next
  // line, so it fails either expectation. "temporarY" has the same length and differs only in its
  // last byte, so comparing lengths or beginnings would not be enough.
  EXPECT_TRUE((*tx)->still_owns_text("temporary").value_or(false));
  EXPECT_FALSE((*tx)->still_owns_text("temporarY").value_or(true));
  EXPECT_TRUE(ClipboardPasteTransaction::restore_if_unchanged(std::move(*tx)).value());
  EXPECT_EQ(other->read("CLIPBOARD", "UTF8_STRING"), "our copy");
  EXPECT_EQ(other->read("CLIPBOARD", "text/plain;charset=utf-8"), "our copy");
}

TEST_F(LinuxDeliveryTest, AWriteAfterThePasteWins) {
  auto target = start_editor();
  ASSERT_TRUE(other->own("CLIPBOARD", {{"UTF8_STRING", "before"}}));
  // Once the editor has taken the paste, the other client copies something new.
  platform::install_key_poster(std::make_shared<HookedPoster>(poster, [this, target] {
    // Waits for the text to reach the field, with up to 250 pauses of 20 ms, about 5 s. Taking the
    // clipboard earlier could make the editor paste "after" in place of "pasted".
    for (int i = 0; i < 250; ++i) {
      auto read = context::capture_text(target, context::kTextLimit);
      if (read && read->text.find("pasted") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    other->own("CLIPBOARD", {{"UTF8_STRING", "after"}});
  }));
  auto result = deliver(target, "pasted");
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_NE(result->method, DeliveryMethod::Clipboard);
  // Ownership is checked as well as content: putting "before" back would have taken the selection
  // from the other client.
  EXPECT_TRUE(other->owns("CLIPBOARD"));
  EXPECT_EQ(other->read("CLIPBOARD", "UTF8_STRING"), "after");
}

TEST_F(LinuxDeliveryTest, AFocusedButtonIsNeverPastedInto) {
  auto target = start_editor({"--button"}, "AXButton");
  ASSERT_EQ(target.role, "AXButton");
  EXPECT_FALSE(target_allows_auto_insert(target));
  ASSERT_TRUE(other->own("CLIPBOARD", {{"UTF8_STRING", "before"}}));
  // Delivery succeeds without a paste. The text replaces "before" and stays on the clipboard, so
  // the user can paste it by hand.
  auto result = deliver(target, "kept for the user");
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(result->method, DeliveryMethod::ManualCopyRequired);
  EXPECT_EQ(other->read("CLIPBOARD", "UTF8_STRING"), "kept for the user");
}

TEST_F(LinuxDeliveryTest, SnapshotLimitsHoldOverIncrementalTransfers) {
  SelectionClient::Targets six;
  // Six parts of 5 MiB make 30 MiB, which is accepted; the seventh below makes 35 MiB, which is
  // refused. The parts are equal in size, so the refusal does not come from one part being too
  // large.
  for (int i = 0; i < 6; ++i) six.emplace_back("application/x-part-" + std::to_string(i), pattern(5 * kMiB, i));
  ASSERT_TRUE(other->own("CLIPBOARD", six));
  {
    auto tx = lease("short");
    ASSERT_TRUE(tx) << tx.error().report();
    ASSERT_TRUE(*tx);
    EXPECT_FALSE(other->owns("CLIPBOARD"));
    EXPECT_TRUE(ClipboardPasteTransaction::restore_if_unchanged(std::move(*tx)).value());
  }
  expect_served(six);
  auto seven = six;
  seven.emplace_back("application/x-part-6", pattern(5 * kMiB, 6));
  // The other client lost the selection to the lease above, so it has to claim it again before the
  // second attempt.
  ASSERT_TRUE(other->own("CLIPBOARD", seven));
  auto tx = lease("short");
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message(), "clipboard representation exceeds the safe snapshot limit");
  // A refused lease must leave the clipboard untouched: the snapshot fails before ownership is
  // taken, so the user's content is still served by its owner.
  EXPECT_TRUE(other->owns("CLIPBOARD"));
}

TEST_F(LinuxDeliveryTest, LargeTemporaryTextIsServedIncrementally) {
  ASSERT_TRUE(other->own("CLIPBOARD", {{"UTF8_STRING", "small"}}));
  std::string text(5 * kMiB, 'w');
  auto tx = lease(text);
  ASSERT_TRUE(tx) << tx.error().report();
  ASSERT_TRUE(*tx);
  // Both text names must carry the full 5 MiB. The incremental flag describes the latest read, so
  // it is checked inside the loop, before the next read replaces it.
  for (auto target : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
    auto read = other->read("CLIPBOARD", target);
    ASSERT_TRUE(read) << target;
    EXPECT_EQ(read->size(), text.size());
    EXPECT_TRUE(*read == text);
    EXPECT_TRUE(other->last_read_incremental());
  }
  EXPECT_TRUE((*tx)->still_owns_text(text).value());
  EXPECT_TRUE(ClipboardPasteTransaction::restore_if_unchanged(std::move(*tx)).value());
  EXPECT_EQ(other->read("CLIPBOARD", "UTF8_STRING"), "small");
}

// The read-back wakes when the target fetches the pasted text: a read of the served text by
// another client is counted and ends the wait; its type list and our own reads are not.
TEST_F(LinuxDeliveryTest, AnotherClientsReadOfTheServedTextIsCounted) {
  auto clipboard = platform::clipboard();
  ASSERT_TRUE(clipboard->counts_content_reads());
  auto tx = lease("temporary");
  ASSERT_TRUE(tx) << tx.error().report();
  ASSERT_TRUE(*tx);
  // Taken once the lease is up, so reads made while setting it up do not count. If it is n, our
  // own check and the type list leave it at n, the 100 ms wait runs out, and the reader's single
  // fetch makes it n + 1.
  const auto before = clipboard->content_reads();
  ASSERT_TRUE((*tx)->still_owns_text("temporary").value_or(false));
  ASSERT_TRUE(other->targets("CLIPBOARD"));
  EXPECT_FALSE(clipboard->await_content_read(before, std::chrono::steady_clock::now() + 100ms));
  EXPECT_EQ(clipboard->content_reads(), before);
  std::optional<std::string> read;
  std::thread reader([&] {
    // The pause lets the main thread enter its wait first, so that the read has to wake it.
    std::this_thread::sleep_for(50ms);
    read = other->read("CLIPBOARD", "UTF8_STRING");
  });
  // An EXPECT, not an ASSERT: returning before the join would destroy a running thread and end the
  // process. The join also has to come before the main thread looks at read.
  EXPECT_TRUE(clipboard->await_content_read(before, std::chrono::steady_clock::now() + 10s));
  reader.join();
  EXPECT_EQ(read, "temporary");
  EXPECT_EQ(clipboard->content_reads(), before + 1);
  EXPECT_TRUE(ClipboardPasteTransaction::restore_if_unchanged(std::move(*tx)));
}

// Uses its own X server and no fixture, because the server is stopped halfway through. The first
// copy proves the connection worked before the loss.
TEST(LinuxClipboard, ALostDisplayGivesErrorsNotACrash) {
  std::string why_not;
  auto xvfb = parlino::test::Xvfb::start(why_not);
  if (!xvfb) GTEST_SKIP() << why_not;
  parlino::test::ScopedEnv env;
  env.set("DISPLAY", xvfb->display());
  platform::install_clipboard(std::make_shared<platform::linux_desktop::X11Clipboard>());
  ASSERT_TRUE(copy_to_clipboard("before"));
  xvfb.reset();
  EXPECT_FALSE(copy_to_clipboard("after"));
  // A second attempt on the dead connection must also return an error, as must asking for the
  // revision; getting past these calls shows that the process survived.
  EXPECT_FALSE(copy_to_clipboard("again"));
  EXPECT_FALSE(clipboard_revision());
  platform::install_clipboard(nullptr);
}

TEST_F(LinuxDeliveryTest, TerminalsGetControlShiftVAndNeverUndo) {
  auto window = other->focused_window("xterm");
  auto keyboard = platform::keyboard_platform();
  // Turns a key name into the keycode of the running server, so the expected events do not depend
  // on fixed numbers.
  auto code = [&](std::string_view name) {
    return *keyboard->key_code(platform::hotkey::parse_key(name)->physical_code());
  };
  auto paste = poster->create(platform::SyntheticShortcut::Paste, window);
  ASSERT_TRUE(paste);
  paste->post();
  // Three keys, pressed and released, make six events. Modifiers go down before V and come up
  // after it in reverse order; otherwise the terminal could see a plain V.
  auto keys = other->key_events(6);
  auto control = code("ControlLeft"), shift = code("ShiftLeft"), v = code("KeyV");
  EXPECT_EQ(keys, (std::vector<std::pair<unsigned, bool>>{
                      {control, true}, {shift, true}, {v, true}, {v, false}, {shift, false}, {control, false}}));
  EXPECT_FALSE(poster->create(platform::SyntheticShortcut::Undo, window));
  // The paste released its own modifiers, so the poster must not take them for keys held by the
  // user.
  EXPECT_FALSE(poster->modifier_is_down());
  keyboard->post_marked(shift, true);
  bool down = false;
  // The key event reaches the server asynchronously, so the state is polled for up to 100 pauses
  // of 10 ms, about 1 s.
  for (int i = 0; i < 100 && !down; ++i) {
    down = poster->modifier_is_down();
    if (!down) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(down);
  // Reached even if the expectation above fails, so Shift is not left held down on the server.
  keyboard->post_marked(shift, false);
}

}  // namespace
}  // namespace parlino::delivery::test
