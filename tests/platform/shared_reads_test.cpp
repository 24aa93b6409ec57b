// A store's reads shared among callers that ask for the same read at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "core/log.h"
#include "platform/secret_store.h"
#include "platform/sim/secret_store.h"

namespace parlino::platform {
namespace {

// Both tests use one service with two accounts, of which only the first is ever stored. The second
// stays missing, so a pair read shows a found and an absent item in one result.
constexpr std::string_view kAccountService = "parlino.auth";
constexpr std::string_view kAccountItems[] = {"auth-session-v1", "refresh-token"};
// Upper limit for a condition wait. The waits return as soon as their predicate holds, so a
// passing run does not spend this time.
constexpr auto kFaultBound = std::chrono::seconds(30);

// The simulated store, whose reads, once begun, wait until released; it counts the reads begun.
class GatedStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    begin();
    return items.read(service, account);
  }
  Result<ItemReads> read_items(std::string_view service, std::span<const std::string_view> accounts) override {
    begin();
    return items.read_items(service, accounts);
  }
  // Writes and removals skip the gate. A test can therefore change the store while a read is held;
  // if they waited too, a test calling them before `release` on the same thread would hang.
  Result<void> write(std::string_view service, std::string_view account, std::string_view value) override {
    return items.write(service, account, value);
  }
  Result<void> remove(std::string_view service, std::string_view account) override {
    return items.remove(service, account);
  }

  // False when they were not begun within the bound, which only a fault reaches.
  bool wait_for_reads(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The count covers all reads begun so far, so a read that began before this call is not
    // missed.
    return changed_.wait_for(lock, kFaultBound, [&] { return begun_ >= count; });
  }
  // Opening is permanent, since nothing sets `open_` back. Reads that begin later are still
  // counted but pass straight through.
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::size_t reads() {
    std::lock_guard lock(mutex_);
    return begun_;
  }

  sim::SimSecretStore items;

 private:
  // Counts first and then blocks, so `wait_for_reads` sees a read that is still held. The wait
  // gives up the mutex, which lets further reads begin meanwhile. One condition variable serves
  // both directions, hence `notify_all`.
  void begin() {
    std::unique_lock lock(mutex_);
    ++begun_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t begun_ = 0;
  bool open_ = false;
};

// Counts the reads that waited for another's result.
class SharedReadEvents {
 public:
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kFaultBound, [&] { return seen_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t seen_ = 0;
  // Declared last because its handler uses the mutex, the condition variable and the counter: they
  // are constructed before it and destroyed after it.
  log::Subscription subscription_ =
      log::subscribe(*log::Filter::parse("parlino_client::platform::secret_store=debug"), [this](const log::Event& e) {
        // The filter selects by target and level, so other messages can arrive as well; just the
        // one for a shared read counts.
        if (e.message != kReadShared) return;
        std::lock_guard lock(mutex_);
        ++seen_;
        changed_.notify_all();
      });
};

Result<SecretStore::ItemReads> read_both(SecretStore& store) { return get_secrets(store, kAccountService, kAccountItems); }

TEST(SharedReads, ACallerAskingForTheReadUnderWayTakesItsResult) {
  auto gated = std::make_shared<GatedStore>();
  gated->items.put_raw(kAccountService, kAccountItems[0], "the binding");
  auto store = with_shared_reads(gated);
  // Subscribed before the second caller starts, or its event could come too early to be counted.
  SharedReadEvents shared;
  auto first = std::async(std::launch::async, [&] { return read_both(*store); });
  // The first read has to be inside the store before the second caller starts; otherwise it would
  // be open which of them asks the store.
  ASSERT_TRUE(gated->wait_for_reads(1));
  auto second = std::async(std::launch::async, [&] { return read_both(*store); });
  // The outcome is kept and asserted after `release`. An assertion returning at this point would
  // destroy the futures of `std::async`, whose destructors wait for their threads, and those would
  // still be held at the gate.
  const bool waited = shared.wait_for(1);
  gated->release();
  ASSERT_TRUE(waited) << "the second caller did not wait for the read under way";
  for (auto* call : {&first, &second}) {
    auto reads = call->get();
    ASSERT_TRUE(reads) << reads.error().report();
    EXPECT_EQ((*reads)[0].value(), "the binding");
    EXPECT_EQ((*reads)[1].value(), std::nullopt);
  }
  // Two callers, one read of the underlying store.
  EXPECT_EQ(gated->reads(), 1u);
}

// A read asked for while another is under way asks the store itself when it is not the same read,
// or when the store changed since the other began: it sees the change.
TEST(SharedReads, AReadThatIsNotTheSameOrComesAfterAChangeAsksAgain) {
  struct Case {
    const char* name;
    std::function<void(SecretStore&)> meanwhile;
    std::function<Result<std::optional<std::string>>(SecretStore&)> second;
    std::optional<std::string> seen;
  };
  const auto binding = [](SecretStore& s) -> Result<std::optional<std::string>> {
    auto reads = PARLINO_TRY(read_both(s));
    return std::move(reads[0]);
  };
  // The first two cases change the store and repeat the same read. The last two leave it unchanged
  // but ask differently: for one account, or with prompts refused.
  const Case cases[] = {
      {"written since", [](SecretStore& s) { ASSERT_TRUE(s.write(kAccountService, kAccountItems[0], "the new binding")); }, binding,
       "the new binding"},
      {"removed since", [](SecretStore& s) { ASSERT_TRUE(s.remove(kAccountService, kAccountItems[0])); }, binding, std::nullopt},
      {"one item alone", [](SecretStore&) {}, [](SecretStore& s) { return s.read(kAccountService, kAccountItems[0]); }, "the binding"},
      {"prompts refused", [](SecretStore&) {},
       [&](SecretStore& s) {
         // Lives until the lambda returns, so it covers the whole read on the second caller's
         // thread.
         SecretPromptsRefused quiet;
         return binding(s);
       },
       "the binding"},
  };
  for (const auto& c : cases) {
    auto gated = std::make_shared<GatedStore>();
    gated->items.put_raw(kAccountService, kAccountItems[0], "the binding");
    auto store = with_shared_reads(gated);
    auto first = std::async(std::launch::async, [&] { return read_both(*store); });
    ASSERT_TRUE(gated->wait_for_reads(1)) << c.name;
    // The change goes through the sharing store, not straight to `gated`, so that the sharing
    // layer can notice it.
    c.meanwhile(*store);
    auto second = std::async(std::launch::async, [&] { return c.second(*store); });
    // The first read is number one, so the second must bring the count to two while the first is
    // still held. Had it shared, the count would stay at one and this wait would run out.
    const bool asked = gated->wait_for_reads(2);
    gated->release();
    ASSERT_TRUE(asked) << c.name << ": the second read took the result of the one under way";
    // Only success is checked. The gate holds a read before it looks at the items, so the first
    // caller may find the changed value too.
    ASSERT_TRUE(first.get()) << c.name;
    auto seen = second.get();
    ASSERT_TRUE(seen) << c.name << ": " << seen.error().report();
    EXPECT_EQ(*seen, c.seen) << c.name;
  }
}

}  // namespace
}  // namespace parlino::platform
