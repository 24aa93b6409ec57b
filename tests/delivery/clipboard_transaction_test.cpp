// The clipboard lease on the simulated clipboard: snapshot limits, ownership, restores and the
// user's newer content always winning.
#include <gtest/gtest.h>

#include "sim_delivery.h"

namespace parlino::delivery::test {
namespace {

using platform::ClipboardRepresentation;

class TransactionTest : public SimDelivery {
 protected:
  // Takes the insertion lock and moves it into begin, so a test has to end one lease before it
  // asks for the next. The id is the marker value that NewerContentAlwaysWins copies into a
  // foreign item; the two must stay equal.
  Result<std::unique_ptr<ClipboardPasteTransaction>> lease(const std::string& text = "temp") {
    return ClipboardPasteTransaction::begin(text, "3f1c6a57-7c1e-4d7e-9a56-7b0c1f0e2a11", {},
                                            std::unique_lock(INSERTION_LOCK));
  }
  // Numbers the type names, so that the representations of one item are all of different types.
  static ClipboardItem sized(std::size_t reps, std::size_t bytes, char fill = 'x') {
    ClipboardItem item;
    for (std::size_t i = 0; i < reps; ++i) item.push_back({"type/" + std::to_string(i), std::string(bytes, fill)});
    return item;
  }
};

TEST_F(TransactionTest, SnapshotLimitsRefuseTheLeaseAndLeaveTheClipboard) {
  constexpr auto kMiB = std::size_t{1024 * 1024};
  struct Case {
    const char* name;
    std::vector<ClipboardItem> items;
    platform::sim::SimClipboard::Faults faults;
    const char* error;  // null: the lease is taken
  };
  std::vector<ClipboardItem> many(21, ClipboardItem{{"text/plain", "a"}});
  std::vector<ClipboardItem> twenty(20, ClipboardItem{{"text/plain", "a"}});
  // Ten and eleven representations, each item under the limit, show that the limit counts across
  // items.
  auto reps21 = std::vector<ClipboardItem>{sized(10, 1), sized(11, 1)};
  // The pairs sit on both sides of a limit: 20 items pass and 21 do not, and 5 MiB passes while
  // one byte more does not. The total is limited as well: six parts of 5 MiB make 30 MiB and pass,
  // seven make 35 MiB and are refused with the same message as a single oversized part.
  const Case cases[] = {
      {"twenty items", twenty, {}, nullptr},
      {"21 items", many, {}, "clipboard contains too many items to restore safely"},
      {"an item without types", {ClipboardItem{}}, {}, "clipboard item types cannot be completely restored"},
      {"a 21st representation", reps21, {}, "clipboard item types cannot be completely restored"},
      {"exactly 5 MiB", {sized(1, 5 * kMiB)}, {}, nullptr},
      {"one byte more", {sized(1, 5 * kMiB + 1)}, {}, "clipboard representation exceeds the safe snapshot limit"},
      {"six times 5 MiB", {sized(6, 5 * kMiB)}, {}, nullptr},
      {"seven times 5 MiB", {sized(7, 5 * kMiB)}, {}, "clipboard representation exceeds the safe snapshot limit"},
      {"types without items", {}, {.types_without_items = true}, "clipboard has representations without readable items"},
      {"empty type name", {ClipboardItem{{"", "a"}}}, {}, "clipboard type has an empty name"},
      {"type not UTF-8", {ClipboardItem{{"\xff", "a"}}}, {}, "clipboard type is not valid UTF-8"},
      {"type name too long", {ClipboardItem{{std::string(4097, 't'), "a"}}}, {},
       "clipboard representation exceeds the safe snapshot limit"},
      {"unreadable item", {text_item("a")}, {.unreadable_item = true}, "a clipboard item could not be read"},
      {"no item array", {text_item("a")}, {.prepare = "failed to allocate clipboard item array"},
       "failed to allocate clipboard item array"},
      {"no pool", {text_item("a")}, {.open = "failed to allocate clipboard autorelease pool"},
       "failed to allocate clipboard autorelease pool"},
      {"negative count", {text_item("a")}, {.negative_count = true}, "the system clipboard revision is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults are lifted while the content is put in place, so that a case's fault meets only the
    // lease.
    clipboard->set_faults({});
    clipboard->write_external(c.items);
    clipboard->set_faults(c.faults);
    // Counted after the arrangement, so any difference later comes from the lease itself.
    auto writes = clipboard->writes();
    {
      auto tx = lease();
      if (!c.error) {
        ASSERT_TRUE(tx) << tx.error().report();
        ASSERT_TRUE(*tx);
        // While the lease is held, its single temporary item stands in place of the user's
        // content, even where that was twenty items.
        EXPECT_EQ(clipboard->items().size(), 1u);
        EXPECT_TRUE(*ClipboardPasteTransaction::restore_if_unchanged(std::move(*tx)));
      } else {
        ASSERT_FALSE(tx);
        EXPECT_EQ(tx.error().message(), c.error);
        // Comparing the content alone would miss a lease that cleared the clipboard and wrote the
        // same items back.
        EXPECT_EQ(clipboard->writes(), writes);
      }
    }
    clipboard->set_faults({});
    EXPECT_EQ(clipboard->items(), c.items);
  }
}

// Having nothing to save is a valid snapshot, not a refusal: the restore still reports true and
// has to remove the temporary text.
TEST_F(TransactionTest, EmptyClipboardRestoresToEmpty) {
  clipboard->write_external({});
  auto tx = lease();
  ASSERT_TRUE(tx && *tx);
  EXPECT_TRUE((*tx)->still_owns_text("temp").value());
  EXPECT_TRUE(ClipboardPasteTransaction::restore_if_unchanged(std::move(*tx)).value());
  EXPECT_TRUE(clipboard->items().empty());
}

// Ownership does not rest on content. The last case carries both our text and our marker and is
// still treated as foreign, so a check that compared only those two would overwrite what the user
// copied.
TEST_F(TransactionTest, NewerContentAlwaysWins) {
  struct Case {
    const char* name;
    std::vector<ClipboardItem> other;
  };
  for (const auto& c : {Case{"another application copies", {text_item("theirs")}},
                        // The same text written by someone else is not ours: the count moved.
                        Case{"the same text without our marker", {text_item("temp")}},
                        Case{"our item copied by someone else",
                             {ClipboardItem{{std::string(platform::kPlainTextType), "temp"},
                                            {std::string(platform::kTransactionMarkerType),
                                             "3f1c6a57-7c1e-4d7e-9a56-7b0c1f0e2a11"}}}}}) {
    SCOPED_TRACE(c.name);
    clipboard->write_external(user_items);
    auto tx = lease();
    ASSERT_TRUE(tx && *tx);
    clipboard->write_external(c.other);
    // Asked before the restore, because the restore takes the lease over and leaves the pointer
    // empty.
    EXPECT_FALSE((*tx)->still_owns_text("temp").value());
    EXPECT_FALSE(ClipboardPasteTransaction::restore_if_unchanged(std::move(*tx)).value());
    EXPECT_EQ(clipboard->items(), c.other);
  }
}

TEST_F(TransactionTest, ARestoreHappensOnce) {
  auto tx = lease();
  ASSERT_TRUE(tx && *tx);
  // This call leaves the lease alive, unlike restore_if_unchanged, so the second call and the drop
  // can be tried on the same object. False from the second call means that nothing was written,
  // not that something failed.
  EXPECT_TRUE((*tx)->restore_inner().value());
  auto writes = clipboard->writes();
  EXPECT_FALSE((*tx)->restore_inner().value());
  tx->reset();  // dropping writes nothing more either
  EXPECT_EQ(clipboard->writes(), writes);
  EXPECT_EQ(clipboard->items(), user_items);
}

// An armed lease gives the content back when its scope ends, which covers early returns. Once
// disarmed it leaves the temporary text in place, as a paste already posted may still have to read
// it.
TEST_F(TransactionTest, DroppingAnArmedLeaseRestoresAndAPostedOneDoesNot) {
  {
    auto tx = lease();
    ASSERT_TRUE(tx && *tx);
  }
  EXPECT_EQ(clipboard->items(), user_items);
  {
    auto tx = lease();
    ASSERT_TRUE(tx && *tx);
    (*tx)->disarm();
  }
  EXPECT_EQ(clipboard->items().at(0).at(0), (ClipboardRepresentation{std::string(platform::kPlainTextType), "temp"}));
}

TEST_F(TransactionTest, AWriterDuringTheSnapshotRefusesTheLease) {
  std::vector<ClipboardItem> newer{
      {{"public.html", "<i>newer</i>"}, {std::string(platform::kPlainTextType), "newer"}}};
  // The hook fires when a representation is read, in the middle of the snapshot. It removes itself
  // before writing, so the foreign content is written once and not again at each later read.
  clipboard->set_between([&](std::string_view call) {
    if (call == "data") {
      clipboard->set_between({});
      clipboard->write_external(newer);
    }
  });
  auto tx = lease();
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message(), "clipboard changed while taking its snapshot; preserving newer content");
  EXPECT_EQ(clipboard->items(), newer);
}

TEST_F(TransactionTest, AFailedTemporaryWriteRestoresAtOnce) {
  int writes = 0;
  clipboard->set_between([&](std::string_view call) {
    // Only the first write, that of the temporary text, is refused. The second one is the restore
    // and has to succeed; refusing both would leave the user's items lost.
    if (call == "write") clipboard->set_faults({.refuse_write = ++writes == 1});
  });
  auto tx = lease();
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message(), "the system refused the temporary clipboard write");
  EXPECT_EQ(clipboard->items(), user_items);
  // A failed begin must also give back the lock it was handed, or later inserts would find it
  // busy. The test then holds the lock itself and has to release it.
  EXPECT_TRUE(INSERTION_LOCK.try_lock());
  INSERTION_LOCK.unlock();
}

TEST_F(TransactionTest, CopiesAreVerified) {
  EXPECT_TRUE(copy_to_clipboard("copied"));
  EXPECT_EQ(clipboard->items(), std::vector<ClipboardItem>{text_item("copied")});
  EXPECT_EQ(preserve_to_clipboard("").error().message(), "refusing to copy empty text");
  EXPECT_EQ(preserve_to_clipboard_with_guard(std::string(5 * 1024 * 1024 + 1, 'a'), {}).error().message(),
            "clipboard text is empty or exceeds the safe size limit");
  // A guard that says no is an answer, not an error: the result asks for a manual copy and the
  // earlier text stays on the clipboard.
  auto refused = preserve_to_clipboard_with_guard("guarded", [] { return false; });
  EXPECT_EQ(refused->method, DeliveryMethod::ManualCopyRequired);
  EXPECT_EQ(clipboard->items(), std::vector<ClipboardItem>{text_item("copied")});
  EXPECT_EQ(preserve_to_clipboard_with_guard("guarded", [] { return true; })->method, DeliveryMethod::Clipboard);
  // The read hooked here is the check after the write. Other content arrives between the two, so
  // the copy is reported as an error although its own write went through.
  clipboard->set_between([this](std::string_view call) {
    if (call == "data") {
      clipboard->set_between({});
      clipboard->write_external({text_item("raced")});
    }
  });
  EXPECT_EQ(copy_to_clipboard("copied").error().message(), "clipboard changed before the copy could be verified");
}

}  // namespace
}  // namespace parlino::delivery::test
