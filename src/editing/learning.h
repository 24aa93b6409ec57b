// Post-insert learning as the dictation finish starts it: after a confirmed automatic insert the
// target field is watched for the user's corrections, which are sent to the account service; learned
// terms are announced through the dictionary notice.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "context/target.h"
#include "dictionary/client.h"
#include "shell/shell.h"

namespace parlino::editing {

inline constexpr std::string_view kLearningTarget = "parlino_client::editing";

class PostInsertLearning {
 public:
  virtual ~PostInsertLearning() = default;
  // Starts watching `target` after `inserted` (the cleaned text of the raw transcript `raw`) when
  // the learning gate allows it; `learning_value` is the account revision of the recording.
  virtual void schedule_post_insert_learning(std::string recording_id, context::TargetContext target,
                                             std::string inserted, std::string raw, std::uint64_t learning_value) = 0;
};

// Without the learning module: nothing is watched.
std::shared_ptr<PostInsertLearning> inert_learning();

// What a learning task needs from the rest of the program, registered once at set-up.
struct LearningRuntime {
  dictionary::DictionaryClient client;
  shell::App app;
};

class PostInsertLearningService final : public PostInsertLearning {
 public:
  // The first registration stays; later ones are dropped.
  void register_learning_runtime(dictionary::DictionaryClient client, shell::App app);
  // Never waits: reads the client's cells and spawns the learning task on the current runtime.
  void schedule_post_insert_learning(std::string recording_id, context::TargetContext target, std::string inserted,
                                     std::string raw, std::uint64_t learning_value) override;

 private:
  std::optional<LearningRuntime> runtime() const;

  mutable std::mutex mutex_;
  std::optional<LearningRuntime> runtime_;  // set once
};

}  // namespace parlino::editing
