// Runs the real executable and checks its exit status and error report.
#include <elf.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/entry.h"

#include "support/process.h"

namespace parlino {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("parlino-entry-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    ::chmod((root_ / "data").c_str(), 0700);
    write("config.toml", testing::app_config("http://127.0.0.1:8787"));
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& name, const std::string& text) { std::ofstream(root_ / name) << text; }

  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions options;
    options.environment = {{"PARLINO_CONFIG", (root_ / "config.toml").string()},
                           {"PARLINO_BRANDING", std::nullopt},
                           {"PARLINO_BRANDING_CONFIG", std::nullopt},
                           {"PARLINO_TEST_DATA_ROOT", (root_ / "data").string()},
                           {"HOME", (root_ / "home").string()},
                           {"XDG_CONFIG_HOME", (root_ / "config-home").string()},
                           {"PARLINO_DIAGNOSTICS_FILTER", "off"}};
    for (auto& [k, v] : env) options.environment[k] = v;
    return testing::run_process(testing::parlino_executable(), args, options);
  }

  fs::path root_;
};

const std::string kHealthy(64, 'a');

// What the web engine's processes inherit: the software rasterizer's thread count and the
// allocator's tuning, each unless the user set the variable already.
TEST(EntryEnvironmentTest, TheEngineProcessesInheritTheTuningUnlessTheUserChoseTheirOwn) {
  struct Case {
    std::string variable;
    std::optional<std::string> before;
    std::string after;
  };
  const std::string tuning = "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=262144";
  for (const auto& c : {Case{"LP_NUM_THREADS", std::nullopt, "2"}, Case{"LP_NUM_THREADS", "7", "7"},
                        Case{"GLIBC_TUNABLES", std::nullopt, tuning},
                        Case{"GLIBC_TUNABLES", "glibc.malloc.arena_max=8", "glibc.malloc.arena_max=8"}}) {
    const char* was = std::getenv(c.variable.c_str());
    const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    if (c.before) ::setenv(c.variable.c_str(), c.before->c_str(), 1);
    else ::unsetenv(c.variable.c_str());
    app::entry::prepare_engine_environment();
    const char* now = std::getenv(c.variable.c_str());
    EXPECT_EQ(now ? std::string(now) : std::string(), c.after) << c.variable << " " << c.before.value_or("(unset)");
    if (saved) ::setenv(c.variable.c_str(), saved->c_str(), 1);
    else ::unsetenv(c.variable.c_str());
  }
}

// The program exports none of its own symbols: no library looks them up, and an exported table of
// every symbol (megabytes of names) stays mapped in the running process.
TEST(EntryExecutableTest, TheProgramExportsNoSymbolsOfItsOwn) {
  std::ifstream in(testing::parlino_executable(), std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(image.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  const auto section = [&](std::size_t i) {
    Elf64_Shdr s;
    std::memcpy(&s, image.data() + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  std::vector<std::string> own;
  std::size_t defined = 0;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr names = section(symbols.sh_link);
    for (std::size_t k = 0; k < symbols.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, image.data() + symbols.sh_offset + k * sizeof symbol, sizeof symbol);
      if (symbol.st_shndx == SHN_UNDEF) continue;
      ++defined;
      const std::string name = image.data() + names.sh_offset + symbol.st_name;
      if (name.starts_with("_ZN7parlino")) own.push_back(name);
    }
  }
  EXPECT_GT(defined, 0u) << "no dynamic symbol table read";
  EXPECT_TRUE(own.empty()) << own.size() << " exported, the first " << own.front();
}

TEST_F(EntryTest, InvalidUpdateHealthArgumentIsRefusedBeforeConfiguration) {
  // The configuration is broken on purpose: the argument check comes first.
  write("config.toml", "not toml at all [");
  const std::vector<std::vector<std::string>> cases = {
      {"--parlino-update-health=" + std::string(63, 'a')},
      {"--parlino-update-health=" + std::string(65, 'a')},
      {"--parlino-update-health=" + std::string(63, 'a') + "A"},
      {"--parlino-update-health=" + std::string(63, 'a') + "g"},
      {"--parlino-update-health=" + kHealthy, "--parlino-update-health=" + kHealthy},
  };
  for (const auto& args : cases) {
    auto r = run(args);
    EXPECT_EQ(r.exit_status, 1) << args[0];
    EXPECT_EQ(r.standard_error, "Error: application update health argument is invalid\n") << args[0];
  }
}

TEST_F(EntryTest, ValidUpdateHealthValueStopsTheApplication) {
  auto r = run({"--parlino-update-health=" + kHealthy});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.standard_error, "Error: external executable update health checks are unavailable on this platform\n");
  EXPECT_TRUE(fs::is_directory(root_ / "data" / "parlino" / "logs"));
}

// A session bus address that takes connections and ends each at once: it counts the launches
// that opened the account storage.
class CountingBus {
 public:
  explicit CountingBus(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ready_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    if (ready_)
      thread_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          pollfd p{fd_, POLLIN, 0};
          if (::poll(&p, 1, 20) <= 0) continue;
          if (int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) {
            ::close(c);
            ++connections_;
          }
        }
      });
  }
  ~CountingBus() {
    thread_ = {};
    if (fd_ >= 0) ::close(fd_);
  }
  bool ready() const { return ready_; }
  std::string address() const { return "unix:path=" + path_.string(); }
  // Once the launch has ended: the connections taken, and those still queued.
  int connections() {
    thread_ = {};
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ::close(c);
      ++connections_;
    }
    return connections_;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool ready_ = false;
  std::atomic<int> connections_ = 0;
  std::jthread thread_;
};

// The account storage's read begins as soon as the product is known, before the diagnostic log:
// an application launch whose log cannot start has opened it; a probe or an update-health launch
// never does.
TEST_F(EntryTest, OnlyAnApplicationLaunchOpensTheAccountStorageAndBeforeTheDiagnosticLog) {
  fs::create_directories(root_ / "open-data");
  ::chmod((root_ / "open-data").c_str(), 0755);  // refused by the diagnostic log
  struct Case {
    std::vector<std::string> args;
    bool log_fails;
    int connections;
  };
  const std::vector<Case> cases = {
      {{}, true, 1},
      {{"--probe-target"}, true, 0},
      {{"--parlino-update-health=" + kHealthy}, false, 0},
  };
  for (const auto& c : cases) {
    CountingBus bus(root_ / "bus");
    ASSERT_TRUE(bus.ready());
    std::map<std::string, std::optional<std::string>> env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                                             {"DISPLAY", std::nullopt},
                                                             {"WAYLAND_DISPLAY", std::nullopt}};
    if (c.log_fails) env["PARLINO_TEST_DATA_ROOT"] = (root_ / "open-data").string();
    auto r = run(c.args, env);
    EXPECT_EQ(r.exit_status, 1) << r.standard_error;
    if (c.log_fails) {
      EXPECT_NE(r.standard_error.find("diagnostic log"), std::string::npos) << r.standard_error;
    }
    EXPECT_EQ(bus.connections(), c.connections) << (c.args.empty() ? "application" : c.args[0]);
    fs::remove(root_ / "bus");
  }
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the tests start the application with a display on the slow unwinder
// (support/process.cpp): with the fast one a leak inside GLib or GTK's accessibility bridge ended at
// g_malloc, named no library, and so failed the desktop tests although tools/lsan_libraries accepts
// the bridge's own. A headless start keeps the fast one.
TEST_F(EntryTest, UnderAddressSanitizerADesktopRunUnwindsAllocationStacksInFull) {
  const auto fast_unwind = [&](std::map<std::string, std::optional<std::string>> env) {
    env["ASAN_OPTIONS"] = "help=1";
    env["LSAN_OPTIONS"] = std::nullopt;  // its report folder (tools/sanitizer_run) would take the help text
    const auto r = run({"--parlino-update-health=" + std::string(63, 'a')}, env);
    EXPECT_EQ(r.exit_status, 1);
    const auto flag = r.standard_error.find("\tfast_unwind_on_malloc\n");
    if (flag == std::string::npos) return std::string("no flag in:\n") + r.standard_error;
    const auto line_end = r.standard_error.find('\n', flag + 1);
    const auto value = r.standard_error.substr(line_end, r.standard_error.find('\n', line_end + 1) - line_end);
    return std::string(value.find("(Current Value: false)") != std::string::npos  ? "false"
                       : value.find("(Current Value: true)") != std::string::npos ? "true"
                                                                                  : value);
  };
  EXPECT_EQ(fast_unwind({{"DISPLAY", ":99"}, {"WAYLAND_DISPLAY", std::nullopt}}), "false");
  EXPECT_EQ(fast_unwind({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-9"}}), "false");
  EXPECT_EQ(fast_unwind({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}), "true");
  EXPECT_EQ(fast_unwind({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", std::nullopt}}), "true");
}
#endif

// A run that ends with its error reported is a clean end: its marker goes, and the next run does
// not report the previous one as abnormal (in the normal segment, none in the error segment).
TEST_F(EntryTest, ARunEndingInAReportedErrorIsNotTakenForACrashByTheNext) {
  const auto logs = root_ / "data" / "parlino" / "logs";
  auto files = [&](std::string_view prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(logs))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
  };
  auto startups = [&](std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& path : files(std::string(kind) + "-")) {
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);)
        if (line.find(R"("kind":"startup")") != std::string::npos) out.push_back(line);
    }
    return out;
  };

  for (int run_number = 1; run_number <= 2; ++run_number) {
    SCOPED_TRACE(run_number);
    EXPECT_EQ(run({"--parlino-update-health=" + kHealthy}).exit_status, 1);
    EXPECT_TRUE(files("run-").empty());
    const auto normal = startups("normal");
    ASSERT_EQ(normal.size(), static_cast<std::size_t>(run_number));
    for (const auto& line : normal) EXPECT_NE(line.find(R"("previous_exit_abnormal":false)"), std::string::npos);
    EXPECT_TRUE(startups("error").empty());
  }
}

// Without a filter, standard error holds warnings, errors and the report; an empty or unreadable
// filter shows informational events too.
TEST_F(EntryTest, StandardErrorHoldsOnlyTheReportByDefault) {
  const std::string report = "Error: external executable update health checks are unavailable on this platform\n";
  auto r = run({"--parlino-update-health=" + kHealthy}, {{"PARLINO_DIAGNOSTICS_FILTER", std::nullopt}});
  EXPECT_EQ(r.standard_error, report);
  for (std::string filter : {"", " ", "=nonsense"}) {
    r = run({"--parlino-update-health=" + kHealthy}, {{"PARLINO_DIAGNOSTICS_FILTER", filter}});
    EXPECT_NE(r.standard_error.find(" INFO "), std::string::npos) << "filter '" << filter << "': " << r.standard_error;
    EXPECT_TRUE(r.standard_error.ends_with(report));
  }
}

TEST_F(EntryTest, ConfigurationAndBrandingFailuresEndStartUp) {
  write("bad-brand.toml",
        "display_name = \"P\"\ncompany_name = \"\"\nproduct_id = \"Parlino\"\nwebsite = \"\"\nsupport_email = \"\"\n");
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> args;
    std::string report_prefix;
  };
  const std::vector<Case> cases = {
      {{{"PARLINO_CONFIG", (root_ / "missing.toml").string()}},
       {},
       "Error: failed to read configuration from " + (root_ / "missing.toml").string() + "\n\nCaused by:\n    "},
      {{{"PARLINO_CONFIG", ""}}, {"--probe-audio"}, "Error: failed to read configuration from \n\nCaused by:\n    "},
      {{{"PARLINO_BRANDING", (root_ / "bad-brand.toml").string()}},
       {"--probe-target"},
       "Error: branding product_id must remain parlino so platform builds share a stable application identity\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(r.standard_error.starts_with(c.report_prefix)) << r.standard_error;
    EXPECT_FALSE(fs::exists(root_ / "data" / "parlino")) << "the log must not start";
  }
}

TEST_F(EntryTest, FirstProbeSwitchInFixedOrderWins) {
  struct Case {
    std::vector<std::string> args;
    std::string probe;
  };
  // The audio probe runs; without an audio server it says so.
  const std::vector<Case> cases = {
      {{"--probe-keyboard", "--probe-audio"}, "the audio server is not reachable"},
      {{"--probe-audio", "--probe-keyboard"}, "the audio server is not reachable"},
      {{"--probe-delivery", "--probe-target"}, "the window server is unavailable"},
      {{"--probe-keyboard", "--probe-delivery"}, "global shortcut probe failed"},
      // No display: no editor qualifies within the probe's 30 s.
      {{"--unknown", "--autostart", "--probe-delivery"},
       "delivery probe timed out waiting for a focused editable Notepad document"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, {{"PULSE_SERVER", "unix:" + (root_ / "no-audio-server").string()}, {"DISPLAY", std::nullopt}});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.standard_error.find(c.probe), std::string::npos) << r.standard_error;
  }
  // Look-alike switches select no probe: the application starts instead.
  for (std::string arg : {"--probe-audio=1", "--PROBE-AUDIO", "probe-audio"}) {
    auto r = run({arg});
    EXPECT_EQ(r.standard_error.find("probe"), std::string::npos) << arg << ": " << r.standard_error;
  }
}

TEST_F(EntryTest, HelperRoleSkipsEverythingElse) {
  auto r = run({"--parlino-audio-mute-helper=1:1:0", "extra"}, {{"PARLINO_CONFIG", (root_ / "missing").string()}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.standard_error, "Error: invalid audio helper arguments\n");
  EXPECT_FALSE(fs::exists(root_ / "data" / "parlino"));
  // The parent must be the real parent process.
  r = run({"--parlino-audio-mute-helper=1:1:0"});
  EXPECT_EQ(r.standard_error, "Error: audio suppression helper parent identity mismatch\n");
}

}  // namespace
}  // namespace parlino
