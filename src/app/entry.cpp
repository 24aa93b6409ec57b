#include "app/entry.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/context.h"
#include "app/run.h"
#include "audio/mute.h"
#include "audio/probe.h"
#include "config/app_config.h"
#include "config/branding.h"
#include "context/probe.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "delivery/probe.h"
#include "development_log/log.h"
#include "keyboard/probe.h"
#include "platform/paths.h"

namespace parlino::app::entry {
namespace {

constexpr std::string_view kProcessTarget = "parlino";
constexpr std::string_view kUpdateHealthPrefix = "--parlino-update-health=";
constexpr std::size_t kUpdateHealthLength = 64;
constexpr std::string_view kUpdateHealthInvalid = "application update health argument is invalid";
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// In the data directory while the mute helper holds an output muted.
constexpr std::string_view kOutputMuteRecord = "output-mute-restore";

enum class Mode { ProbeAudio, ProbeTarget, ProbeKeyboard, ProbeDelivery, Application };

void write_report(const Error& error) { std::fputs(error.report().c_str(), stderr); }

bool has_switch(std::span<const std::string> args, std::string_view name) {
  for (const auto& a : args)
    if (a == name) return true;
  return false;
}

Mode choose_mode(std::span<const std::string> args) {
  if (has_switch(args, "--probe-audio")) return Mode::ProbeAudio;
  if (has_switch(args, "--probe-target")) return Mode::ProbeTarget;
  if (has_switch(args, "--probe-keyboard")) return Mode::ProbeKeyboard;
  if (has_switch(args, "--probe-delivery")) return Mode::ProbeDelivery;
  return Mode::Application;
}


// Builds the generated context on a thread with an 8 MiB stack and joins it. Ends the process with
// status 101 when the thread cannot run or fails.
app::AppContext build_context_on_large_stack() {
  struct Slot {
    std::optional<app::AppContext> context;
  } slot;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    pthread_setname_np(pthread_self(), "parlino-context");
    try {
      static_cast<Slot*>(arg)->context = app::build_context();
    } catch (...) {
    }
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs(fmt::format("unable to create thread with 8MiB stack: {} (os error {})\n", std::strerror(rc), rc).c_str(),
               stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  pthread_join(thread, nullptr);
  if (!slot.context) {
    std::fputs("the generated application context failed during its creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*slot.context);
}

Result<void> run_probe(Mode mode, const config::AppConfig& app_config) {
  switch (mode) {
    case Mode::ProbeAudio: {
      rt::Runtime runtime;
      return runtime.block_on(audio::probe_audio(app_config.audio.max_session_seconds, app_config.audio.wasapi_buffer_ms));
    }
    case Mode::ProbeTarget: return context::probe_target();
    case Mode::ProbeKeyboard: {
      rt::Runtime runtime;
      return runtime.block_on(keyboard::probe_keyboard());
    }
    case Mode::ProbeDelivery: return delivery::probe_delivery();
    case Mode::Application: break;
  }
  fatal("run_probe called for the application mode");
}

// A probe ends as the application does: the clipboard it restored goes to the clipboard manager.
Result<void> run_probe_and_release(Mode mode, const config::AppConfig& app_config) {
  auto outcome = run_probe(mode, app_config);
  app::release_platform_services();
  return outcome;
}

Result<void> start(std::span<const std::string> args, app::AppContext context) {
  auto resource_dir = PARLINO_TRY(config::find_resource_directory());
  PARLINO_TRY(config::initialize_resource_root(std::move(resource_dir)));
  auto update_health = PARLINO_TRY(update_health_value(args));
  auto app_config = PARLINO_TRY(config::AppConfig::load());
  auto brand = PARLINO_TRY(config::BrandConfig::load());
  const Mode mode = choose_mode(args);
  // The application's account read is the longest part of its start: it begins once the product
  // is known, beside the diagnostic log's set-up.
  auto credentials =
      mode == Mode::Application && !update_health ? app::start_credentials_read(brand) : nullptr;
  auto log_dir = PARLINO_TRY(development_log::init(app_config.diagnostics, brand.product_id));
  log::info(kProcessTarget, "development diagnostic log enabled", {{"path", log_dir.string()}});
  if (auto data = platform::paths::create_app_directory(brand.product_id, platform::paths::AppDirectoryKind::Data))
    audio::mute::set_restore_record(*data / kOutputMuteRecord);

  Result<void> outcome = mode == Mode::Application
                             ? app::run(std::move(app_config), std::move(brand), std::move(update_health),
                                        std::move(context), std::move(credentials))
                             : run_probe_and_release(mode, app_config);
  // A run that ends with its error reported ended as it meant to: its marker goes with the log's
  // shutdown, so that the next run does not take it for a crash.
  development_log::shutdown();
  return outcome;
}

}  // namespace

Result<std::optional<std::string>> update_health_value(std::span<const std::string> args) {
  std::optional<std::string> value;
  for (std::string_view a : args) {
    if (!a.starts_with(kUpdateHealthPrefix)) continue;
    auto hex = a.substr(kUpdateHealthPrefix.size());
    if (value || hex.size() != kUpdateHealthLength || !text::is_ascii_lower_hex(hex)) return fail(kUpdateHealthInvalid);
    value = std::string(hex);
  }
  return value;
}

// The process runs some forty threads that are mostly asleep, but several of them allocate at once
// while it starts (the store's schema, the messages' catalogue, the account read), as a history
// search's readers do: eight allocator arenas serve them instead of one per thread (each keeps what
// its thread freed), and a block of 256 KiB or more is mapped on its own and returned when freed (a
// decoded font of megabytes stayed in an arena after its request). The web engine's processes get
// two arenas (eight held 7 MB more of a web process's memory) and the same threshold through the
// environment.
namespace {
constexpr int kArenas = 8;
constexpr int kEngineArenas = 2;
constexpr int kMappedBlockBytes = 256 * 1024;

void tune_allocator() {
  (void)::mallopt(M_ARENA_MAX, kArenas);
  (void)::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
}
}  // namespace

void prepare_engine_environment() {
  ::setenv("LP_NUM_THREADS", "2", 0);
  const std::string tuning =
      fmt::format("glibc.malloc.arena_max={}:glibc.malloc.mmap_threshold={}", kEngineArenas, kMappedBlockBytes);
  ::setenv("GLIBC_TUNABLES", tuning.c_str(), 0);
}

int run_process(int argc, char** argv) {
  tune_allocator();
  std::vector<std::string> args(argv, argv + argc);
  prepare_engine_environment();
  // A write to a peer that went away (the mute helper's pipes) fails with EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  // What the process creates is the user's alone, also the files of the libraries it runs (the web
  // engine's store and caches): 0600 files and 0700 folders.
  ::umask(077);

  if (auto helper = audio::mute::run_helper_if_requested(args)) {
    if (*helper) return 0;
    write_report(helper->error());
    return 1;
  }

  // A probe's result lines are informational: they show without asking for them.
  log::install_stderr_subscriber(choose_mode(args) == Mode::Application ? "warn" : "info");
  app::AppContext context = build_context_on_large_stack();

  auto result = start(args, std::move(context));
  if (result) return 0;
  write_report(result.error());
  return 1;
}

}  // namespace parlino::app::entry
