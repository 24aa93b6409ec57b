// The local development service: the account service and the speech service on one loopback
// origin, for running the application against something real.
//
//   parlino-devserver [--listen ADDRESS] [--port N] [--tls CA_FILE]
//                     [--transcript TEXT]... [--transcripts FILE] [--scripted] [--model DIR]
//                     [--language CODE]...
//                     [--email EMAIL] [--password PASSWORD] [--refresh-token TOKEN] [--device-id ID]
//                     [--state FILE] [--toolkit FILE] [--dictionary FILE] [--answer TEXT]... [--answers FILE]
//                     [--release ARCHIVE --update-key FILE --update-ca FILE [--update-port N]]
//                     [--reject-usage-signals] [--new-account]
//   parlino-devserver --update-key FILE --print-update-key
//
// --listen takes a loopback address only (default 127.0.0.1); --port 0 picks a free port. --tls
// serves HTTPS and wss with a certificate of its own and writes the issuing certificate to CA_FILE
// for the client to trust. Speech is recognised with PocketSphinx when it is built in and its
// model loads (--model, default the Debian model), else each task gets the next scripted transcript
// (--transcript, --transcripts: one per line; --scripted always). The development account signs in
// with --email and --password (in the app's browser sign-in page, by password or by e-mail code);
// --refresh-token and --device-id give it a session from the start. --state keeps accounts and
// sessions in FILE over restarts, --toolkit the development account's writing toolkit,
// --dictionary the dictionaries; each --language adds a recognition language to the capabilities
// ("en" alone without one). The assistant answers in turn with --answer (or the lines of
// --answers), else with an echo of the question. --release serves an update feed for ARCHIVE (a zip
// of the release folder `parlino/`) over HTTPS on a loopback origin of its own (--update-port,
// default any free port), its issuing certificate written to the --update-ca file, signed with the
// development key whose seed --update-key keeps (made on first use); the banner names the build
// settings that make a client trust it; --print-update-key only prints the key's public half (the
// client's PARLINO_UPDATE_PUBLIC_KEY) and exits. --reject-usage-signals refuses statistics uploads that carry usage flags, as an older
// account service does. --new-account makes a development account that the service creates count as
// new until its first browser sign-in, so that sign-in opens the application's course. Prints where
// it listens and the development account's credentials, then one line per request and the e-mail
// codes it would send; ends on SIGINT or SIGTERM.
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "account_service.h"
#include "core/time.h"
#include "stop_signal.h"
#include "support/http_server.h"
#include "support/speech/speech_standin.h"
#include "support/test_tls.h"
#include "transcripts.h"
#include "update_feed.h"

namespace {

using namespace parlino;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: parlino-devserver [--listen ADDRESS] [--port N] [--tls CA_FILE] [--transcript TEXT]...\n"
    "                         [--transcripts FILE] [--scripted] [--model DIR] [--language CODE]...\n"
    "                         [--email EMAIL] [--password PASSWORD] [--refresh-token TOKEN] [--device-id ID]\n"
    "                         [--state FILE] [--toolkit FILE] [--dictionary FILE] [--answer TEXT]...\n"
    "                         [--answers FILE] [--release ARCHIVE --update-key FILE --update-ca FILE\n"
    "                         [--update-port N]] [--reject-usage-signals] [--new-account]\n"
    "       parlino-devserver --update-key FILE --print-update-key\n";

struct Flags {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 8787;
  std::optional<std::string> tls_ca_file;
  std::vector<std::string> transcripts;
  std::optional<std::string> transcripts_file;
  bool scripted = false;
  std::string model_dir =
#ifdef PARLINO_POCKETSPHINX_MODEL_DIR
      PARLINO_POCKETSPHINX_MODEL_DIR;
#else
      "";
#endif
  std::string email = "developer@parlino.test";
  std::string password = "parlino-development";
  std::string refresh_token = "parlino-development-refresh-token";
  std::string device_id = "parlino-development-device";
  std::optional<std::string> state_file;
  std::optional<std::string> toolkit_file;
  std::vector<std::string> answers;
  std::optional<std::string> answers_file;
  std::optional<std::string> dictionary_file;
  std::optional<std::string> release_archive;
  std::optional<std::string> update_key_file;
  std::optional<std::string> update_ca_file;
  std::uint16_t update_port = 0;
  bool reject_usage_signals = false;
  bool print_update_key = false;
  bool new_account = false;
  std::vector<std::string> languages;
};

std::optional<Flags> parse_flags(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--scripted") {
      flags.scripted = true;
      continue;
    }
    if (flag == "--new-account") {
      flags.new_account = true;
      continue;
    }
    if (flag == "--reject-usage-signals") {
      flags.reject_usage_signals = true;
      continue;
    }
    if (flag == "--print-update-key") {
      flags.print_update_key = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (flag == "--listen") {
      flags.listen = value;
    } else if (flag == "--port" || flag == "--update-port") {
      char* end = nullptr;
      const unsigned long port = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port > 65535) return std::nullopt;
      (flag == "--port" ? flags.port : flags.update_port) = static_cast<std::uint16_t>(port);
    } else if (flag == "--tls") {
      flags.tls_ca_file = value;
    } else if (flag == "--language") {
      flags.languages.push_back(value);
    } else if (flag == "--transcript") {
      flags.transcripts.push_back(value);
    } else if (flag == "--transcripts") {
      flags.transcripts_file = value;
    } else if (flag == "--model") {
      flags.model_dir = value;
    } else if (flag == "--email") {
      flags.email = value;
    } else if (flag == "--password") {
      flags.password = value;
    } else if (flag == "--refresh-token") {
      flags.refresh_token = value;
    } else if (flag == "--device-id") {
      flags.device_id = value;
    } else if (flag == "--state") {
      flags.state_file = value;
    } else if (flag == "--toolkit") {
      flags.toolkit_file = value;
    } else if (flag == "--answer") {
      flags.answers.push_back(value);
    } else if (flag == "--answers") {
      flags.answers_file = value;
    } else if (flag == "--dictionary") {
      flags.dictionary_file = value;
    } else if (flag == "--release") {
      flags.release_archive = value;
    } else if (flag == "--update-key") {
      flags.update_key_file = value;
    } else if (flag == "--update-ca") {
      flags.update_ca_file = value;
    } else {
      return std::nullopt;
    }
  }
  // The client fetches its updates over https only, and the feed is signed.
  if (flags.release_archive && (!flags.update_ca_file || !flags.update_key_file)) return std::nullopt;
  if (flags.print_update_key && !flags.update_key_file) return std::nullopt;
  return flags;
}

// Banner and request lines on standard output, one whole line at a time.
class Log {
 public:
  void banner(const std::string& line) { write(line); }
  void request(const std::string& line) { write(format_rfc3339(wall_now()) + " " + line); }

 private:
  void write(const std::string& line) {
    std::lock_guard lock(m_);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  std::mutex m_;
};

// The speech service's transcripts, and the line that says where they come from.
std::pair<devserver::TranscriberFactory, std::string> transcripts_for(const Flags& flags) {
  std::vector<std::string> texts = flags.transcripts;
  if (flags.transcripts_file) {
    auto read = devserver::read_transcripts(*flags.transcripts_file);
    if (!read) {
      std::fprintf(stderr, "parlino-devserver: %s\n", read.error().report().c_str());
      std::exit(2);
    }
    texts.insert(texts.end(), read->begin(), read->end());
  }
  if (texts.empty()) texts.push_back("Hello from the Parlino development service.");
  std::string why_scripted = "as asked";
  if (!flags.scripted) {
#if PARLINO_DEVSERVER_POCKETSPHINX
    auto recognising = devserver::recognising_transcribers(flags.model_dir);
    if (recognising) return {std::move(*recognising), "speech: recognised by PocketSphinx (model " + flags.model_dir + ")"};
    why_scripted = recognising.error().message();
#else
    why_scripted = "built without PocketSphinx";
#endif
  }
  return {devserver::scripted_transcribers(texts),
          fmt::format("speech: scripted, {} transcript(s) in turn ({})", texts.size(), why_scripted)};
}

}  // namespace

int main(int argc, char** argv) {
  const auto flags = parse_flags(argc, argv);
  if (!flags) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (flags->print_update_key) {
    auto key = devserver::UpdateFeed::public_key_of(*flags->update_key_file);
    if (!key) {
      std::fprintf(stderr, "parlino-devserver: %s\n", key.error().report().c_str());
      return 2;
    }
    std::printf("%s\n", key->c_str());
    return 0;
  }
  boost::system::error_code bad_address;
  const auto address = boost::asio::ip::make_address(flags->listen, bad_address);
  if (bad_address || !address.is_loopback()) {
    std::fprintf(stderr, "parlino-devserver: refusing to listen on %s: not a loopback address\n", flags->listen.c_str());
    return 2;
  }
  // Also when a shell started it as a background job, with SIGINT ignored.
  parlino::tools::StopSignals stop_signals;
  std::signal(SIGPIPE, SIG_IGN);

  Log log;
  auto [transcribers, speech_line] = transcripts_for(*flags);
  std::optional<test::TestCa> ca;
  if (flags->tls_ca_file) ca.emplace();
  try {
    // Built in this order so that each part outlives what calls it: the speech service asks the
    // accounts about credentials, the account server's handler asks them for permits.
    const test::SpeechStandIn* origin = nullptr;
    auto sign_in = devserver::SignInService::create(
        {flags->email, flags->password, std::pair{flags->refresh_token, flags->device_id},
         flags->state_file ? std::optional<std::filesystem::path>(*flags->state_file) : std::nullopt,
         [&log](const std::string& line) { log.request(line); }, flags->new_account});
    if (!sign_in) {
      std::fprintf(stderr, "parlino-devserver: %s\n", sign_in.error().report().c_str());
      return 2;
    }
    std::shared_ptr<devserver::ToolkitService> toolkit;
    if (flags->toolkit_file) {
      auto opened = devserver::ToolkitService::open(*flags->toolkit_file);
      if (!opened) {
        std::fprintf(stderr, "parlino-devserver: %s\n", opened.error().report().c_str());
        return 2;
      }
      toolkit = std::move(*opened);
    }
    auto dictionary = devserver::DictionaryService::create(
        flags->dictionary_file ? std::optional<std::filesystem::path>(*flags->dictionary_file) : std::nullopt);
    if (!dictionary) {
      std::fprintf(stderr, "parlino-devserver: %s\n", dictionary.error().report().c_str());
      return 2;
    }
    std::vector<std::string> answers = flags->answers;
    if (flags->answers_file) {
      auto read = devserver::AssistantService::read_answers(*flags->answers_file);
      if (!read) {
        std::fprintf(stderr, "parlino-devserver: %s\n", read.error().report().c_str());
        return 2;
      }
      answers.insert(answers.end(), read->begin(), read->end());
    }
    devserver::AccountService accounts(
        std::move(*sign_in), [&origin](const std::string& session_id) { return origin->endpoint(session_id); },
        std::move(toolkit), std::shared_ptr<devserver::DictionaryService>(std::move(*dictionary)),
        std::make_shared<devserver::AssistantService>(std::move(answers)),
        std::make_shared<devserver::StatisticsService>(flags->reject_usage_signals));
    if (!flags->languages.empty()) accounts.offer_languages(flags->languages);
    test::HttpServer account_http({.record = false});
    test::SpeechStandIn::Options options;
    options.http_port = account_http.port();
    options.address = address.to_string();
    options.port = flags->port;
    if (ca) options.tls = ca->issue();
    options.transcriber = std::move(transcribers);
    options.clean = [](const std::string& transcript) { return devserver::cleaned(transcript); };
    options.log = [&log](const std::string& line) { log.request(line); };
    options.record = false;
    options.no_delay = true;
    options.authorize = [&accounts](std::string_view session_id, std::string_view authorization) {
      return accounts.admits(session_id, authorization);
    };
    test::SpeechStandIn service(std::move(options));
    origin = &service;
    // The update feed has an https origin of its own on loopback, whatever the service's scheme:
    // a client trusts its certificate authority for the update host only.
    std::unique_ptr<devserver::UpdateFeed> updates;
    std::optional<test::TestCa> update_ca;
    std::unique_ptr<test::HttpServer> update_http;
    if (flags->release_archive) {
      update_ca.emplace();
      update_http = std::make_unique<test::HttpServer>(
          test::ServerOptions{.tls = update_ca->issue(), .record = false, .port = flags->update_port});
      auto opened = devserver::UpdateFeed::open(*flags->release_archive, *flags->update_key_file, update_http->base_url());
      if (!opened) {
        std::fprintf(stderr, "parlino-devserver: %s\n", opened.error().report().c_str());
        return 2;
      }
      updates = std::move(*opened);
      update_http->set_handler([&](const test::RecordedRequest& request) {
        test::Reply reply = updates->answer(request).value_or(test::Reply::json(404, R"({"detail":"not found"})"));
        log.request(fmt::format("update {} {} {}", request.method, request.target.substr(0, request.target.find('?')),
                                reply.status));
        return reply;
      });
      update_ca->write_certificate(*flags->update_ca_file);
    }
    account_http.set_handler([&](const test::RecordedRequest& request) {
      test::Reply reply = accounts.answer(request);
      log.request(fmt::format("{} {} {}", request.method, request.target.substr(0, request.target.find('?')), reply.status));
      return reply;
    });
    if (ca) ca->write_certificate(*flags->tls_ca_file);

    log.banner("parlino-devserver listening on " + service.base_url());
    if (ca) log.banner("certificate authority to trust: " + *flags->tls_ca_file);
    log.banner(speech_line);
    log.banner(fmt::format("development account: email {}, refresh token {}, device id {}, password {}", flags->email,
                           flags->refresh_token, flags->device_id, flags->password));
    if (updates) {
      const auto origin = update_http->base_url();
      log.banner(fmt::format("update feed: version {} (sequence {}) at {}{}", updates->version(), updates->sequence(),
                             origin, updates->feed_path()));
      log.banner(fmt::format("a client trusts it when built with -DPARLINO_UPDATE_HOST={} -DPARLINO_UPDATE_PUBLIC_KEY={} "
                             "-DPARLINO_UPDATE_CA_FILE={}",
                             origin.substr(origin.find("://") + 3), updates->public_key_hex(),
                             fs::absolute(*flags->update_ca_file).string()));
    }
    const int received = stop_signals.wait();
    log.banner(fmt::format("parlino-devserver stopping on {}", received == SIGINT ? "SIGINT" : "SIGTERM"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "parlino-devserver: %s\n", e.what());
    return 1;
  }
  return 0;
}
