// The URL openers: the simulated one, and GIO's default handlers against a handler of a test scheme
// declared in private XDG directories (the test runs itself again as a child, because GLib reads
// those directories once per process).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/linux/url_opener.h"
#include "platform/sim/url_opener.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace parlino::platform {
namespace {

TEST(SimUrlOpener, RecordsActsAndFailsOnDemand) {
  sim::SimUrlOpener opener;
  std::vector<std::string> handled;
  // Runs for each URL that is opened, so a test can act as the program that handles the link.
  opener.on_open([&](const std::string& url) { handled.push_back(url); });
  ASSERT_TRUE(opener.open("https://example.com/a"));
  ASSERT_TRUE(opener.open_and_wait("https://example.com/b"));
  // The failure stays in force until `fail_with(std::nullopt)` clears it.
  opener.fail_with("no browser");
  auto refused = opener.open("https://example.com/c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no browser");
  opener.fail_with(std::nullopt);
  ASSERT_TRUE(opener.open("parlino://auth/callback?x=1"));

  using Opened = sim::SimUrlOpener::Opened;
  // The flag is true for the URL opened with `open_and_wait`. The refused URL ending in "c"
  // appears neither here nor among the handled ones.
  EXPECT_EQ(opener.opened(), (std::vector<Opened>{{"https://example.com/a", false},
                                                  {"https://example.com/b", true},
                                                  {"parlino://auth/callback?x=1", false}}));
  EXPECT_EQ(handled, (std::vector<std::string>{"https://example.com/a", "https://example.com/b",
                                               "parlino://auth/callback?x=1"}));
}

constexpr const char* kOpenerChildVariable = "PARLINO_URL_OPENER_CHILD";
constexpr const char* kFifoVariable = "PARLINO_URL_OPENER_FIFO";

// The next line the test handler wrote to the FIFO, waiting at most 10 s.
std::optional<std::string> handled_line(int fifo) {
  std::string line;
  while (true) {
    pollfd p{fifo, POLLIN, 0};
    // The limit applies to each wait for a byte. No data in time gives an empty result, which
    // fails the comparison instead of hanging the test.
    if (::poll(&p, 1, 10'000) <= 0) return std::nullopt;
    char c;
    // Reads byte by byte so that nothing after the newline is taken; the next call then starts
    // with the next line.
    if (::read(fifo, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

void opens_through_the_default_handler() {
  // Read-write, so that the FIFO always has a writer and a read waits for the handler's line.
  const int fifo = ::open(std::getenv(kFifoVariable), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  linux_desktop::GioUrlOpener opener;
  // Contains `?`, `&`, an escaped space and a fragment, which a shell or a launcher could split or
  // decode. The handler must receive the text unchanged.
  const std::string url = "parlino-test://host/path?a=1&b=two%20words#frag";
  auto opened = opener.open(url);
  ASSERT_TRUE(opened) << opened.error().report();
  EXPECT_EQ(handled_line(fifo), url);
  // The added "2" keeps this line distinct from the first, so a repeated delivery of the first URL
  // cannot pass for it.
  auto waited = opener.open_and_wait(url + "2");
  ASSERT_TRUE(waited) << waited.error().report();
  EXPECT_EQ(handled_line(fifo), url + "2");

  auto unknown = opener.open("parlino-none://x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no application opens parlino-none links");
  // Text without a scheme gets an error of its own, different from the one for a scheme that has
  // no handler.
  auto plain = opener.open_and_wait("not a url");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "the text to open is not an absolute URL");
  ::close(fifo);
}

TEST(GioUrlOpener, OpensThroughTheDefaultHandlerOfTheScheme) {
  // In the child the environment is already in place, so it goes directly to the checks. The
  // parent prepares the files and variables that GLib reads in the child.
  if (std::getenv(kOpenerChildVariable)) {
    opens_through_the_default_handler();
    return;
  }
  test::TempDir dir;
  const auto fifo = dir / "handled";
  // Created before the child starts, because the child opens it by the path passed in the
  // environment.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The script writes its first argument as one line to the FIFO. The URL is passed to `printf` as
  // data and not as the format, so that its `%20` is not taken for a conversion.
  const auto handler = dir.write("handler", "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + fifo.string() + "'\n");
  // The desktop entry runs the script directly, which requires the execute permission.
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir / "data/applications");
  std::filesystem::create_directories(dir / "config");
  std::filesystem::create_directories(dir / "none");
  // `%u` is where the launcher puts the URL. The MIME type `x-scheme-handler/parlino-test` ties
  // the entry to the scheme, and `mimeapps.list` names this file as the default, so both file
  // names must agree.
  dir.write("data/applications/parlino-test-handler.desktop",
            "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + handler.string() +
                " %u\nMimeType=x-scheme-handler/parlino-test;\nNoDisplay=true\n");
  dir.write("config/mimeapps.list", "[Default Applications]\nx-scheme-handler/parlino-test=parlino-test-handler.desktop\n");

  testing::ProcessOptions options;
  // The home and XDG directories point into the temporary directory, and the system-wide ones to
  // an empty directory, so the machine's own handlers play no part. The bus address names a socket
  // that does not exist, which keeps the launch off the real session bus.
  options.environment = {{kOpenerChildVariable, "1"},
                         {kFifoVariable, fifo.string()},
                         {"HOME", dir.path().string()},
                         {"XDG_DATA_HOME", (dir / "data").string()},
                         {"XDG_CONFIG_HOME", (dir / "config").string()},
                         {"XDG_DATA_DIRS", (dir / "none").string()},
                         {"XDG_CONFIG_DIRS", (dir / "none").string()},
                         {"XDG_CURRENT_DESKTOP", std::nullopt},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}};
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto result = testing::run_process(self, {"--gtest_filter=GioUrlOpener.OpensThroughTheDefaultHandlerOfTheScheme"},
                                     options);
  EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
  // Confirms that the child really ran its test, since a filter without a match could also end
  // with status 0.
  EXPECT_NE(result.standard_output.find("[  PASSED  ] 1 test"), std::string::npos) << result.standard_output;
}

}  // namespace
}  // namespace parlino::platform
