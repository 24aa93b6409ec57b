/*
 * Checks how jobs and shared objects get back to the main thread through a headless shell. The
 * steps build on one another within a single test: refusal before registration, inline running on
 * the registered thread, queuing from a worker, release of the last reference, and refusal once
 * the shell is gone. Work queued by a worker waits until the test calls pump().
 */
#include <thread>

#include <gtest/gtest.h>

#include "shell/main_thread.h"
#include "shell/headless/headless_shell.h"

namespace parlino::shell::main_thread {
namespace {

// Records the thread that released it.
struct Tracked {
  // Shared, so the test can still read the slot after the object that fills it has been destroyed.
  std::shared_ptr<std::optional<std::thread::id>> released_on = std::make_shared<std::optional<std::thread::id>>();
  std::optional<shell::App> app;
  bool owner = true;

  explicit Tracked(shell::App a) : app(std::move(a)) {}
  // Both objects share the slot, but the source gives up ownership, so destroying a moved-from
  // temporary records nothing.
  Tracked(Tracked&& o) noexcept : released_on(o.released_on), app(o.app) { o.owner = false; }
  ~Tracked() {
    if (owner) *released_on = std::this_thread::get_id();
  }
  bool queue_on_main(shell::Job job) { return app->post(std::move(job)); }
};

// One test: the registration is process-wide and happens once.
TEST(MainThread, JobsRunOnTheMainThreadOnlyAfterRegistration) {
  auto shell = std::make_unique<shell::HeadlessShell>(shell::ShellConfig{}, shell::Handlers{});
  ASSERT_TRUE(shell->start());
  const auto main_id = std::this_thread::get_id();

  auto capture = std::make_shared<int>(0);
  EXPECT_FALSE(run_with_app([capture](shell::App&) { ADD_FAILURE() << "ran before registration"; }));
  // The lambda's copy raised the count to 2, so a count of 1 proves the refused job has been
  // destroyed.
  EXPECT_EQ(capture.use_count(), 1) << "the dropped job's captures are released at once";

  register_app(shell->app());
  EXPECT_TRUE(is_main_thread());

  bool ran_inline = false;
  EXPECT_TRUE(run_with_app([&](shell::App&) { ran_inline = true; }));
  EXPECT_TRUE(ran_inline) << "on the main thread the job has run when the call returns";

  // A later registration from another thread, with another application, changes nothing.
  shell::HeadlessShell other(shell::ShellConfig{}, shell::Handlers{});
  std::thread([&] { register_app(other.app()); }).join();

  std::optional<std::thread::id> ran_on;
  bool queued = false;
  std::thread([&] { queued = run_with_app([&](shell::App&) { ran_on = std::this_thread::get_id(); }); }).join();
  EXPECT_TRUE(queued);
  EXPECT_FALSE(ran_on) << "queued, not run, from a worker";
  shell->pump();
  // An empty ran_on also compares unequal to main_id, so this fails too if the pump ran nothing.
  EXPECT_EQ(ran_on, main_id);

  // MainShared: only the last reference releases, and always on the main thread.
  {
    MainShared<Tracked> on_main(Tracked(shell->app()));
    auto released = on_main->released_on;
    { MainShared<Tracked> copy = on_main; }
    EXPECT_FALSE(*released) << "a copy that is not the last releases nothing";
    on_main = MainShared<Tracked>();
    EXPECT_EQ(*released, main_id) << "the last reference given up on the main thread releases at once";
  }
  {
    MainShared<Tracked> shared(Tracked(shell->app()));
    auto released = shared->released_on;
    // The move leaves `shared` empty, so the worker holds the sole reference when it assigns an
    // empty one over it.
    std::thread([moved = std::move(shared)]() mutable { moved = MainShared<Tracked>(); }).join();
    EXPECT_FALSE(*released);
    shell->pump();
    EXPECT_EQ(*released, main_id) << "the last reference given up on a worker is released on the main thread";
  }

  shell.reset();  // the event loop has ended
  EXPECT_FALSE(run_with_app([](shell::App&) { ADD_FAILURE() << "ran after the loop ended"; }));
}

}  // namespace
}  // namespace parlino::shell::main_thread
