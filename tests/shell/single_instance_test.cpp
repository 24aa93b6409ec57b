#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "shell/single_instance.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::shell {
namespace {

TEST(SingleInstance, SecondLaunchForwardsItsArgumentsToTheFirst) {
  parlino::test::TempDir dir;
  const auto socket = dir / "parlino.instance";
  auto first = SingleInstance::acquire(socket, {{"parlino"}, "/"});
  ASSERT_TRUE(first) << first.error().report();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
  auto& primary = std::get<std::unique_ptr<SingleInstance>>(*first);

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<SecondLaunch> launches;
  primary->listen([&](SecondLaunch launch) {
    std::lock_guard lock(mutex);
    launches.push_back(std::move(launch));
    arrived.notify_all();
  });

  const SecondLaunch second{{"/usr/bin/parlino", "parlino://auth/callback?code=1", "--flag"}, "/home/someone"};
  auto forwarded = SingleInstance::acquire(socket, second);
  ASSERT_TRUE(forwarded) << forwarded.error().report();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::Forwarded>(*forwarded));

  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return !launches.empty(); }));
  EXPECT_EQ(launches[0].args, second.args);
  EXPECT_EQ(launches[0].cwd, second.cwd);
}

TEST(SingleInstance, StaleSocketOfAnEndedInstanceIsTakenOver) {
  parlino::test::TempDir dir;
  const auto socket = dir / "parlino.instance";
  // A socket file that nobody listens on, as a crashed instance leaves behind.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(socket));

  auto next = SingleInstance::acquire(socket, {{"parlino"}, "/"});
  ASSERT_TRUE(next) << next.error().report();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*next));
}

TEST(SingleInstance, EachTestDataRootHasAnInstanceOfItsOwn) {
  parlino::test::TempDir dir;
  parlino::test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", (dir / "runtime").string());
  std::vector<std::unique_ptr<SingleInstance>> primaries;
  for (const char* root : {"one", "two"}) {
    env.set("PARLINO_TEST_DATA_ROOT", (dir / root).string());
    auto socket = single_instance_socket("parlino");
    ASSERT_TRUE(socket) << socket.error().report();
    EXPECT_EQ(*socket, dir / root / "parlino/state/instance");
    auto acquired = SingleInstance::acquire(*socket, {{"parlino"}, "/"});
    ASSERT_TRUE(acquired) << acquired.error().report();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*acquired)) << root << " found another instance";
    primaries.push_back(std::move(std::get<std::unique_ptr<SingleInstance>>(*acquired)));
  }
  env.unset("PARLINO_TEST_DATA_ROOT");
  EXPECT_EQ(single_instance_socket("parlino").value(), dir / "runtime/parlino.instance");
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime")) << "nothing of the roots' instances outside them";
}

}  // namespace
}  // namespace parlino::shell
