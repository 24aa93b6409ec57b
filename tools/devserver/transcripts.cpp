/*
 * Hands out transcribers that ignore their audio and return a prepared text at the end, and loads
 * such texts from a file.
 */
#include "transcripts.h"

#include <atomic>
#include <fstream>

namespace parlino::devserver {

namespace {

class ScriptedTranscriber final : public test::Transcriber {
 public:
  explicit ScriptedTranscriber(std::string text) : text_(std::move(text)) {}
  std::optional<std::string> feed(std::span<const std::int16_t>) override { return std::nullopt; }
  std::string finish() override { return text_; }

 private:
  std::string text_;
};

}  // namespace

TranscriberFactory scripted_transcribers(std::vector<std::string> texts) {
  // The list and the counter are shared by every copy of the returned std::function, so copies
  // continue one sequence.
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(texts));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [shared, next]() -> std::unique_ptr<test::Transcriber> {
    // With three texts, turn 4 gives index 1. An empty list gives an empty transcript, which also
    // avoids a modulo by zero.
    const std::size_t turn = next->fetch_add(1);
    return std::make_unique<ScriptedTranscriber>(shared->empty() ? std::string() : (*shared)[turn % shared->size()]);
  };
}

Result<std::vector<std::string>> read_transcripts(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return fail("cannot read the transcripts file " + file.string());
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) texts.push_back(std::move(line));
  // Reaching the end sets failbit and eofbit too, so only badbit tells of a failed read.
  if (in.bad()) return fail("cannot read the transcripts file " + file.string());
  return texts;
}

}  // namespace parlino::devserver
