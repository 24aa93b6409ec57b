// The speech service stand-in as a program for a local development run: plain ws on 127.0.0.1.
//
//   parlino-speech-standin [--port-file FILE] [--script FILE] [--record FILE]
//
// --script: a JSON array of per-connection scripts, each an object with any of "reject_status",
// "reject_body", "after_start" (array of texts), "send_ready", "send_acks", "stall", "send_final",
// "close_after_frames", "close_code", "close_reason", "final_text". --record: on exit, writes every
// connection's target, headers and frames (text payloads; binary frames as their sizes) as JSON.
// Prints the listening port; ends on SIGINT or SIGTERM.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "stop_signal.h"
#include "support/speech/speech_standin.h"

namespace {

using nlohmann::json;

parlino::test::SpeechScript script_from(const json& j) {
  parlino::test::SpeechScript s;
  if (j.contains("reject_status")) s.reject_status = j.at("reject_status").get<std::uint16_t>();
  s.reject_body = j.value("reject_body", "");
  if (j.contains("after_start")) s.after_start = j.at("after_start").get<std::vector<std::string>>();
  s.send_ready = j.value("send_ready", true);
  s.send_acks = j.value("send_acks", true);
  s.stall = j.value("stall", false);
  s.send_final = j.value("send_final", true);
  if (j.contains("close_after_frames")) s.close_after_frames = j.at("close_after_frames").get<std::size_t>();
  if (j.contains("close_code")) s.close_code = j.at("close_code").get<std::uint16_t>();
  s.close_reason = j.value("close_reason", "");
  s.final_text = j.value("final_text", s.final_text);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_file, record_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--script") script_file = argv[i + 1];
    else if (flag == "--record") record_file = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--script FILE] [--record FILE]\n", argv[0]);
      return 2;
    }
  }
  parlino::tools::StopSignals stop_signals;

  parlino::test::SpeechStandIn::Options options;
  options.record = !record_file.empty();  // frames are kept only for the record asked for
  parlino::test::SpeechStandIn service(std::move(options));
  if (!script_file.empty()) {
    std::ifstream in(script_file);
    const json scripts = json::parse(in, nullptr, false);
    if (!scripts.is_array()) {
      std::fprintf(stderr, "%s: not a JSON array of scripts\n", script_file.c_str());
      return 2;
    }
    for (const auto& s : scripts) service.enqueue(script_from(s));
  }
  std::printf("%u\n", service.port());
  std::fflush(stdout);
  stop_signals.wait();

  if (!record_file.empty()) {
    json record = json::array();
    for (const auto& c : service.connections()) {
      json frames = json::array();
      for (const auto& f : c.frames)
        frames.push_back({{"inbound", f.inbound}, {"text", f.text},
                          {"payload", f.text ? json(f.payload) : json(f.payload.size())}});
      record.push_back({{"target", c.target}, {"headers", c.headers}, {"frames", frames}});
    }
    std::ofstream(record_file) << record.dump(2) << '\n';
  }
  return 0;
}
