// Where the development service's transcripts come from: scripted texts, or PocketSphinx listening.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/speech/speech_standin.h"

namespace parlino::devserver {

using TranscriberFactory = std::function<std::unique_ptr<test::Transcriber>()>;

// Each new task takes the next text in turn (after the last, the first again); the audio is not
// listened to.
TranscriberFactory scripted_transcribers(std::vector<std::string> texts);
// The non-empty lines of a UTF-8 text file.
[[nodiscard]] Result<std::vector<std::string>> read_transcripts(const std::filesystem::path& file);

#if PARLINO_DEVSERVER_POCKETSPHINX
// PocketSphinx with the en-US acoustic model, language model and dictionary of `model_dir`; each
// task decodes its audio as it arrives. Fails when the model is missing or does not load.
[[nodiscard]] Result<TranscriberFactory> recognising_transcribers(const std::filesystem::path& model_dir);
#endif

}  // namespace parlino::devserver
