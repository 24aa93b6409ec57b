#include "app/run.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "app/commands/commands.h"
#include "app/desktop_state.h"
#include "app/commands/keyboard_commands.h"
#include "app/windows/language_shell.h"
#include "app/windows/native_ui.h"
#include "app/neighbours.h"
#include "app/setup.h"
#include "app/shell_events.h"
#include "app/log_target.h"
#include "audio/mute.h"
#include "audio/recovery.h"
#include "auth/session_manager.h"
#include "context/anchor.h"
#include "context/cleanup/capture.h"
#include "context/foreground.h"
#include "core/log.h"
#include "core/runtime.h"
#include "history/external.h"
#include "history/store.h"
#include "keyboard/engine.h"
#include "locale/locale.h"
#include "net/http.h"
#include "shell/main_thread.h"
#include "platform/audio.h"
#include "platform/audio_output.h"
#include "platform/clipboard.h"
#include "platform/menu_bar.h"
#include "platform/paths.h"
#include "platform/secret_store.h"
#include "platform/status_item.h"
#include "platform/url_opener.h"
#include "platform/linux/login_item.h"
#include "platform/linux/notifier.h"
#include "shell/deep_link.h"
#include "shell/dispatcher.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/headless/headless_shell.h"
#include "shell/notification_plugin.h"
#include "shell/single_instance.h"
#include "shell/url_scheme.h"
#include "app/startup_watch.h"
#include "account/usage_signals.h"
#include "voice_bar/recording_sound.h"
#include "quick_dock/dock.h"

namespace parlino::app {
namespace {

constexpr std::string_view kBuildFailed = "the desktop application failed";
constexpr std::string_view kNoDisplay =
    "no display found: running headless until start-up completes; to run with windows, use Xvfb, "
    "e.g. xvfb-run scripts/run";

// The desktop's options of the main window, whatever the context declares.
void force_main_window_options(AppContext& context) {
  for (auto& w : context.windows) {
    if (w.label != "main") continue;
    w.decorations = true;
    w.transparent_title_bar = true;
    w.transparent = false;
    w.shadow = true;
    w.background_throttling = false;
    w.visible = false;  // the set-up decides whether it is shown
  }
}

// The set-up reads the store on the main thread while the start-up's jobs use it on the blocking
// pool: the second connection they need is opened and its schema read there, beside the set-up.
rt::Task<void> open_spare_history_connection(history::HistoryStore store) {
  auto job = [store] { return store.open_spare_connection(); };
  if (auto opened = co_await rt::spawn_blocking(std::move(job)); !opened)
    log::warn(kTarget, "could not open a second history connection ahead", {{"error", opened.error().message()}});
}

}  // namespace

void release_platform_services() {
  keyboard::KeyboardEngine::stop_process_threads();
  audio::mute::join_workers();
  audio::recovery::join_writers();
  platform::install_url_opener(nullptr);
  platform::install_status_area(nullptr);
  platform::install_menu_bar_host(nullptr);
  platform::install_clipboard(nullptr);
  platform::audio::install_audio_host(nullptr);
  platform::audio::install_output_mute(nullptr);
  platform::audio::install_output_host(nullptr);
}

std::shared_ptr<auth::InitialCredentialsRead> start_credentials_read(const config::BrandConfig& brand) {
  return std::make_shared<auth::InitialCredentialsRead>(brand.product_id, platform::secret_store());
}

namespace {

// One run of the desktop application: its inputs, what its steps hand on, and the steps in order.
// A step answers the run's result when the run ends there, and nothing when it goes on. Members
// are declared in the order the steps make them, so they end in the reverse order.
using Ended = std::optional<Result<void>>;

struct DesktopRun {
  config::AppConfig app_config;
  config::BrandConfig brand;
  AppContext context;
  std::shared_ptr<auth::InitialCredentialsRead> credentials;
  std::optional<Result<history::HistoryStore>> opened;
  std::jthread opening, messages, transport;
  // The runtime of every task the application starts; it ends, cancelling what still runs, when
  // the event loop has ended.
  std::optional<rt::Runtime> runtime;
  std::optional<rt::CurrentRuntime> current_runtime;
  std::vector<std::string> args;
  bool autostart = false;
  std::unique_ptr<shell::SingleInstance> guard;
  std::optional<history::HistoryStore> store;
  std::shared_ptr<shell::Dispatcher> dispatcher;
  std::shared_ptr<DesktopState> desktop;
  std::unique_ptr<shell::Shell> shell;

  Ended announce() {
    log::info(kTarget, "desktop client starting",
              {{"display_name", brand.display_name},
               {"product_id", brand.product_id},
               {"company_configured", !brand.company_name.empty()},
               {"website_configured", !brand.website.empty()},
               {"support_email_configured", !brand.support_email.empty()}});
    history::external::install_cleanup_context(context::cleanup::configure_cleanup_context,
                                               context::cleanup::invalidate_cleanup_context_recordings);
    return std::nullopt;
  }

  // The store's opening, most of it SQLite's first read of the schema, runs on a thread of its own
  // beside the threads below and the runtime's start; the language preference is its first use.
  Ended start_beside() {
    opening = std::jthread(
        [this, product_id = brand.product_id] { opened.emplace(history::HistoryStore::open(product_id)); });
    // The account storage's first read opens a session with the Secret Service and makes a D-Bus
    // round trip per item: it runs beside the store's opening and the shell's start. A launch that
    // hands over to the running instance ends having read it for nothing.
    if (!credentials) credentials = start_credentials_read(brand);
    // The messages' catalogue is parsed beside the store's opening: the window titles and the set-up's
    // menus format their texts on the main thread.
    messages = std::jthread(locale::prepare_messages);
    // So is the HTTP transport's one-time set-up, which the set-up's account step would do.
    transport = std::jthread(net::initialize_transport);
    runtime.emplace();
    current_runtime.emplace(*runtime);
    return std::nullopt;
  }

  // What does not need the store runs while it opens: the single-instance hand-over and the
  // desktop's registrations. A second launch hands its arguments to the running instance and ends here.
  Ended hand_over() {
    args = process_arguments();
    autostart = has_autostart_argument(args);
    auto socket = PARLINO_TRY(shell::single_instance_socket(brand.product_id));
    char cwd[4096] = "";
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    auto instance = PARLINO_TRY(shell::SingleInstance::acquire(socket, {args, cwd}));
    if (std::holds_alternative<shell::SingleInstance::Forwarded>(instance)) {
      log::info(kTarget, "launch handed to the running instance", {{"operation", "single_instance"}});
      return Result<void>{};
    }
    guard = std::move(std::get<std::unique_ptr<shell::SingleInstance>>(instance));
    return std::nullopt;
  }

  Ended register_with_desktop() {
    // Only the one instance acts on the mute record: a second launch must not unmute a recording's output.
    if (auto recovered = audio::mute::recover_startup(); !recovered)
      log::warn(kTarget, "previous audio suppression recovery remains pending",
                {{"operation", "recording_audio_mute"},
                 {"reason", "restore_failed"},
                 {"error", recovered.error().message()}});

    platform::install_notifier(std::make_shared<platform::linux_desktop::FreedesktopNotifier>(brand.display_name));
    std::error_code ec;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    platform::install_login_item(
        std::make_shared<platform::linux_desktop::XdgAutostartItem>(brand.product_id, brand.display_name, executable));
    if (context.deep_link_schemes.empty()) return std::nullopt;
    const auto& scheme = context.deep_link_schemes.front();
    if (auto r = shell::register_url_scheme({brand.product_id, brand.display_name, scheme, executable}); !r)
      log::warn(kTarget, "the URL scheme could not be registered", {{"error", r.error().message()}});
    return std::nullopt;
  }

  // Joins the store's opening; the interface language and the windows' titles come from it.
  Ended open_store() {
    opening.join();
    auto result = std::move(*opened);
    if (!result) {
      if (result.error().find<history::FutureHistorySchema>()) {
        locale::initialize(locale::UiLanguagePreference::system());
        log::error(kTarget, "the database was written by a newer version", {{"display_name", brand.display_name}});
        native_ui::show_startup_update_required(brand.display_name);
      }
      return std::unexpected(std::move(result).error());
    }
    store.emplace(std::move(*result));
    account::usage_signals::bind_history(*store);

    locale::initialize(PARLINO_TRY(stored_language_preference(*store)));
    history::external::configure_cleanup_context(PARLINO_TRY(store->cleanup_context_enabled()));

    for (auto& w : context.windows)
      if (auto title = locale::window_title(w.label)) w.title = *title;
    force_main_window_options(context);

    rt::spawn(open_spare_history_connection(*store));
    return std::nullopt;
  }

  // The pages' commands and the desktop's state, and what the neighbours reach of them.
  Ended prepare_commands() {
    app::startup_watch::mark("builder_start");
    dispatcher = std::make_shared<shell::Dispatcher>(spawn_command_task);
    register_commands(*dispatcher);
    desktop = std::make_shared<DesktopState>(*store, brand.display_name, brand.product_id);
    desktop->brand_links = {{"terms_url", brand.terms_url},
                            {"privacy_url", brand.privacy_url},
                            {"help_url", brand.help_url},
                            {"release_notes_url", brand.release_notes_url}};
    auto n = neighbours();
    n.set_mute_enabled = audio::mute::set_enabled;
    n.set_cue_sounds_enabled = voice_bar::recording_sound::set_enabled;
    n.set_cue_volume = [](std::uint8_t volume) { voice_bar::recording_sound::set_volume(volume); };
    n.switch_microphone = [control = desktop->audio_control](std::optional<std::string> device) {
      return control.send(audio::microphone_test::SwitchMicrophone{std::move(device)});
    };
    install_neighbours(std::move(n));
    return std::nullopt;
  }

  shell::ShellConfig shell_config() {
    shell::ShellConfig config;
    config.windows = context.windows;
    config.assets = context.assets;
    config.content_security_policy = context.content_security_policy;
    config.init_scripts.push_back(language_plugin_script(*store));
    config.init_scripts.push_back(shell::notification_script);
    config.window_icon = context.window_icon;
    if (auto data = platform::paths::create_app_directory(brand.product_id, platform::paths::AppDirectoryKind::Data)) {
      config.website_data_dir = *data / "webview";
    } else {
      log::warn(kTarget, "the web views keep their data in the default place", {{"error", data.error().message()}});
    }
    return config;
  }

  // Without a display the headless shell runs the set-up and the application ends once it is done.
  shell::Handlers shell_handlers(std::shared_ptr<bool> headless) {
    shell::Handlers handlers;
    handlers.app_info = {context.product_name, context.package.version};
    handlers.invoke = [dispatcher = dispatcher](shell::Invocation& inv) { return dispatcher->dispatch(inv); };
    handlers.window_event = on_window_event;
    handlers.run_event.push_back(on_presence_run_event);
    handlers.run_event.push_back(on_run_event);
    handlers.shortcut = on_window_shortcut;
    handlers.page_load = [](shell::Window& window, shell::PageLoadPhase phase) {
      app::startup_watch::mark_page_load(window.label(), phase == shell::PageLoadPhase::Finished);
      if (window.label() == quick_dock::kWindowLabel && phase == shell::PageLoadPhase::Finished)
        quick_dock::queue_voice_visibility(true);
    };
    handlers.setup =
        [captures = SetupCaptures{*store,
                                  brand.display_name,
                                  brand.product_id,
                                  std::move(app_config),
                                  autostart,
                                  brand.website,
                                  {.name = context.product_name.empty() ? context.package.name : context.product_name,
                                   .version = context.package.version},
                                  std::move(credentials)},
         headless](shell::App& app) -> Result<void> {
      PARLINO_TRY(run_setup(app, captures));
      if (*headless) app.exit(0);
      return {};
    };
    return handlers;
  }

  // The GTK shell, or the headless one without a display; the state its windows' commands reach.
  Ended create_shell() {
    auto headless = std::make_shared<bool>(false);
    auto config = shell_config();
    auto handlers = shell_handlers(headless);
    if (auto gtk = shell::GtkShell::create(config, handlers)) {
      shell = std::move(*gtk);
    } else {
      *headless = true;
      log::warn(kTarget, std::string(kNoDisplay), {{"error", gtk.error().message()}});
      shell = std::make_unique<shell::HeadlessShell>(std::move(config), std::move(handlers));
    }
    shell::App app = shell->app();
    auto links = std::make_shared<shell::DeepLinks>(context.deep_link_schemes, args);
    (void)app.manage(links);
    app.manage(desktop);
    app.manage(std::make_shared<UiKeyboardState>());
    auto n = neighbours();
    n.apply_saved_hotkeys = keyboard::KeyboardEngine::apply_saved_hotkeys;
    install_neighbours(std::move(n));
    guard->listen([app, links](shell::SecondLaunch launch) {
      if (auto urls = links->opening(launch.args)) return app.open_urls(*urls);
      on_second_instance(app, launch.args);
    });
    return std::nullopt;
  }

  // The event loop to its end, then everything that runs beside it, in order.
  Result<void> run_event_loop() {
    const auto status = shell->run();
    app::startup_watch::stop();
    voice_bar::recording_sound::shutdown();
    context::stop_focus_monitor();
    runtime->shutdown();
    context::stop_voice_caret_reader();
    context::cleanup::stop_capture_worker();
    release_platform_services();
    store->close_connections();
    if (!status) return fail(std::move(status.error()));
    if (*status != 0)
      return fail(Error(fmt::format("the event loop ended with status {}", *status)).context(kBuildFailed));
    return {};
  }
};

}  // namespace

Result<void> run(config::AppConfig app_config, config::BrandConfig brand, std::optional<std::string> update_health,
                 AppContext context, std::shared_ptr<auth::InitialCredentialsRead> credentials) {
  if (update_health) return fail(kUpdateHealthUnavailable);
  DesktopRun desktop_run{std::move(app_config), std::move(brand), std::move(context), std::move(credentials)};
  for (auto step :
       {&DesktopRun::announce, &DesktopRun::start_beside, &DesktopRun::hand_over, &DesktopRun::register_with_desktop,
        &DesktopRun::open_store, &DesktopRun::prepare_commands, &DesktopRun::create_shell})
    if (auto ended = (desktop_run.*step)()) return std::move(*ended);
  return desktop_run.run_event_loop();
}

}  // namespace parlino::app
