/*
 * Exercises the socket by which a second launch hands its arguments and directory to the instance
 * already running. acquire() gives either the primary instance or the Forwarded marker, and both
 * sides run inside this one process. Listening tests collect launches under a mutex and wait on a
 * condition variable with a time limit. Raw connections check the answers to bad input, and the
 * message functions are also tested without a socket.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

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
  // A reference into `first`, so the instance lives as long as that result does.
  auto& primary = std::get<std::unique_ptr<SingleInstance>>(*first);

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<SecondLaunch> launches;
  // The callback may run on another thread than the test's, so the launches are touched only under
  // the mutex.
  primary->listen([&](SecondLaunch launch) {
    std::lock_guard lock(mutex);
    launches.push_back(std::move(launch));
    arrived.notify_all();
  });

  const SecondLaunch second{{"/usr/bin/parlino", "parlino://auth/callback?code=1", "--flag"}, "/home/someone"};
  // The same path is now held by `primary`, so this call plays the second launch.
  auto forwarded = SingleInstance::acquire(socket, second);
  ASSERT_TRUE(forwarded) << forwarded.error().report();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::Forwarded>(*forwarded));

  std::unique_lock lock(mutex);
  // The predicate is checked before waiting, so a launch that arrived earlier is not missed.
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
  // bind() creates the socket file. Since listen() is never called and close() does not remove the
  // file, the path stays but a connection to it is refused.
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
  // The directory is only named here and never created, which lets the last check show that
  // nothing was written to it.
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
    // Keeping the first instance alive is the point: the second root must get its own while the
    // first is still held.
    primaries.push_back(std::move(std::get<std::unique_ptr<SingleInstance>>(*acquired)));
  }
  env.unset("PARLINO_TEST_DATA_ROOT");
  // Without a test root the path comes from XDG_RUNTIME_DIR, as a file directly inside it.
  EXPECT_EQ(single_instance_socket("parlino").value(), dir / "runtime/parlino.instance");
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime")) << "nothing of the roots' instances outside them";
}

// Sends `chunk` `times` times on a fresh connection (the writing stops when the instance stops
// reading) and returns the instance's whole answer.
std::string hand_over(const std::filesystem::path& socket, std::string_view chunk, std::size_t times = 1) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Sending happens on its own thread so that the answer can be read meanwhile. On one thread, a
  // large message could block in send() while the answer waits unread. The shutdown at the end
  // tells the instance that the message is complete while leaving the reading side open.
  std::thread writer([&] {
    for (std::size_t i = 0; i < times; ++i) {
      // send() may accept fewer bytes than offered, so the loop goes on with what is left.
      for (std::string_view rest = chunk; !rest.empty();) {
        // MSG_NOSIGNAL turns writing to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process.
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the instance has stopped reading
        rest.remove_prefix(std::size_t(n));
      }
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string answer;
  char buf[256];
  // The answer has no length in front; it ends when the instance closes the connection and recv()
  // returns 0.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(n));
  writer.join();
  ::close(fd);
  return answer;
}

// Malformed, deep and oversized hand-overs are refused with an answer, and the instance goes on
// taking launches.
TEST(SingleInstance, MalformedHandOversAreRefusedAndTheInstanceKeepsRunning) {
  parlino::test::TempDir dir;
  const auto socket = dir / "parlino.instance";
  auto first = SingleInstance::acquire(socket, {{"parlino"}, "/"});
  ASSERT_TRUE(first) << first.error().report();
  auto& primary = std::get<std::unique_ptr<SingleInstance>>(*first);
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<SecondLaunch> launches;
  primary->listen([&](SecondLaunch launch) {
    std::lock_guard lock(mutex);
    launches.push_back(std::move(launch));
    arrived.notify_all();
  });

  // The cases cover empty input, text that is not JSON, missing members, wrong types, an unknown
  // member, a repeated member and text after the object.
  for (std::string_view bad : {"", "not json", "{}", "[]", R"({"args":["a"]})", R"({"args":"a","cwd":"/"})",
                               R"({"args":[1],"cwd":"/"})", R"({"args":["a"],"cwd":null})",
                               R"({"args":["a"],"cwd":"/","more":1})", R"({"args":["a"],"cwd":"/","cwd":"/"})",
                               R"({"args":["a"],"cwd":"/"} x)"}) {
    EXPECT_EQ(hand_over(socket, bad), "refused") << bad;
  }
  // 100,000 nested arrays in balanced brackets: depth alone must lead to a refusal, without the
  // parser using up its stack.
  const std::size_t depth = 100'000;
  EXPECT_EQ(hand_over(socket, R"({"args":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"cwd":"/"})"),
            "refused");
  // 100 MB, of which the instance reads only its limit.
  const std::string megabyte(std::size_t{1} << 20, 'a');
  EXPECT_EQ(hand_over(socket, R"({"args":[")" + megabyte, 100), "refused");

  const SecondLaunch second{{"/usr/bin/parlino", "parlino://auth/callback?code=1"}, "/home/someone"};
  // The raw connection sends the same message a real launch would, so the answer "ok" shows that
  // the refusals above came from the content and not from hand_over().
  EXPECT_EQ(hand_over(socket, write_second_launch(second).value()), "ok");
  auto forwarded = SingleInstance::acquire(socket, second);
  ASSERT_TRUE(forwarded) << forwarded.error().report();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::Forwarded>(*forwarded));
  std::unique_lock lock(mutex);
  // Two launches are expected, one from the raw connection and one from acquire(). A refused
  // message that got through would have come first and shown up as launches[0].
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return launches.size() == 2; }));
  EXPECT_EQ(launches[0].args, second.args);
  EXPECT_EQ(launches[1].cwd, second.cwd);
}

TEST(SingleInstance, HandOverMessagesRoundTripWithinTheLimit) {
  // The arguments are plain ASCII, valid two-byte UTF-8, a byte that is never valid in UTF-8, and
  // a single NUL character, which must not cut the string short.
  const SecondLaunch launch{{"parlino", "caf\xc3\xa9", "bad \xff byte", std::string(1, '\0')}, "/tmp/x"};
  auto message = write_second_launch(launch);
  ASSERT_TRUE(message) << message.error().report();
  auto back = read_second_launch(*message);
  ASSERT_TRUE(back) << back.error().report();
  EXPECT_EQ(back->args[1], launch.args[1]);
  EXPECT_EQ(back->args[2], "bad \uFFFD byte") << "bytes that are not UTF-8 travel as replacement characters";
  EXPECT_EQ(back->args[3], launch.args[3]);
  EXPECT_EQ(back->cwd, launch.cwd);
  // Arguments beyond what a launch can carry are refused before they are sent.
  EXPECT_FALSE(write_second_launch({{std::string(kMaxHandOver, 'a')}, "/"}));
  // Reading enforces the limit as well, here exceeded by one byte.
  EXPECT_FALSE(read_second_launch(std::string(kMaxHandOver + 1, ' ')));
}

}  // namespace
}  // namespace parlino::shell
