// A private PulseAudio server for tests: its own HOME and runtime directory, the native protocol
// on a private socket, two null sinks ("speakers", the default, and "headphones"), a null source
// ("Quiet") and a pipe source ("Pipe", the default source: s16le mono 16 kHz) fed by the test.
// Clients reach it through PULSE_SERVER. Stopped when the object goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace parlino::test {

class PrivatePulse {
 public:
  // None, with the reason in `why_not`, when pulseaudio is missing or does not start.
  static std::unique_ptr<PrivatePulse> start(std::string& why_not);
  ~PrivatePulse();

  // The value for PULSE_SERVER.
  const std::string& server() const { return server_; }
  // The pipe source's FIFO: s16le mono 16 kHz samples written here are captured.
  std::filesystem::path pipe() const { return dir_->path() / "pipe"; }
  // pactl against this server.
  testing::ProcessResult pactl(const std::vector<std::string>& args) const;
  // Whether the named sink is muted.
  bool sink_muted(const std::string& sink) const;
  // Sends the daemon a signal (SIGSTOP freezes the server, SIGCONT wakes it).
  void signal(int number);
  // Stops the daemon and starts a new one on the same socket with the same devices; false, with
  // the reason, when the new one does not answer.
  bool restart(std::string& why_not);

 private:
  PrivatePulse(std::unique_ptr<TempDir> dir, std::string server) : dir_(std::move(dir)), server_(std::move(server)) {}
  // Starts the daemon and waits until it answers.
  bool launch(std::string& why_not);
  std::unique_ptr<TempDir> dir_;
  std::string server_;
  std::unique_ptr<testing::BackgroundProcess> daemon_;
};

}  // namespace parlino::test
