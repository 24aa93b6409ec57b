// The recognised transcripts: PocketSphinx decoders, loaded once and reused task after task.
#include <mutex>
#include <utility>
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include "transcripts.h"

namespace parlino::devserver {

namespace {

// Decoders of one configuration: a task takes an idle one (or a new one) and gives it back.
class DecoderPool {
 public:
  explicit DecoderPool(cmd_ln_t* config) : config_(config) {}
  ~DecoderPool() {
    for (ps_decoder_t* d : idle_) ps_free(d);
    cmd_ln_free_r(config_);
  }
  DecoderPool(const DecoderPool&) = delete;
  DecoderPool& operator=(const DecoderPool&) = delete;

  // None when the model does not load.
  ps_decoder_t* take() {
    {
      std::lock_guard lock(m_);
      if (!idle_.empty()) {
        ps_decoder_t* d = idle_.back();
        idle_.pop_back();
        return d;
      }
    }
    return ps_init(cmd_ln_retain(config_));  // the decoder keeps the reference it is given
  }
  void give_back(ps_decoder_t* decoder) {
    std::lock_guard lock(m_);
    idle_.push_back(decoder);
  }

 private:
  cmd_ln_t* config_;
  std::mutex m_;
  std::vector<ps_decoder_t*> idle_;
};

class RecognisingTranscriber final : public test::Transcriber {
 public:
  RecognisingTranscriber(std::shared_ptr<DecoderPool> pool, ps_decoder_t* decoder)
      : pool_(std::move(pool)), decoder_(decoder) {
    ps_start_utt(decoder_);
  }
  ~RecognisingTranscriber() override {
    if (decoder_) {
      ps_end_utt(decoder_);
      pool_->give_back(decoder_);
    }
  }
  RecognisingTranscriber(const RecognisingTranscriber&) = delete;
  RecognisingTranscriber& operator=(const RecognisingTranscriber&) = delete;

  std::optional<std::string> feed(std::span<const std::int16_t> samples) override {
    if (!decoder_) return std::nullopt;
    ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, FALSE);
    std::string text = hypothesis();
    if (text.empty() || text == last_) return std::nullopt;
    last_ = text;
    return text;
  }

  // The decoder goes back to the pool at once: the task may linger without ever being saved.
  std::string finish() override {
    if (!decoder_) return {};
    ps_end_utt(decoder_);
    std::string text = hypothesis();
    pool_->give_back(std::exchange(decoder_, nullptr));
    return text;
  }

 private:
  std::string hypothesis() {
    const char* text = ps_get_hyp(decoder_, nullptr);
    return text ? text : "";
  }

  std::shared_ptr<DecoderPool> pool_;
  ps_decoder_t* decoder_;  // null once finished
  std::string last_;
};

}  // namespace

Result<TranscriberFactory> recognising_transcribers(const std::filesystem::path& model_dir) {
  const auto hmm = model_dir / "en-us";
  const auto lm = model_dir / "en-us.lm.bin";
  const auto dict = model_dir / "cmudict-en-us.dict";
  for (const auto& part : {hmm, lm, dict})
    if (!std::filesystem::exists(part)) return fail("the speech model is not installed: " + part.string() + " is missing");
  err_set_logfp(nullptr);
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                                 "-samprate", "16000", static_cast<char*>(nullptr));
  if (!config) return fail("the speech model's configuration was refused");
  auto pool = std::make_shared<DecoderPool>(config);
  // Loaded once now: a broken model shows at start, and the first dictation does not wait for it.
  ps_decoder_t* first = pool->take();
  if (!first) return fail("the speech model in " + model_dir.string() + " did not load");
  pool->give_back(first);
  return TranscriberFactory([pool]() -> std::unique_ptr<test::Transcriber> {
    ps_decoder_t* decoder = pool->take();
    if (!decoder) fatal("a speech decoder did not load after the first one did");
    return std::make_unique<RecognisingTranscriber>(pool, decoder);
  });
}

}  // namespace parlino::devserver
