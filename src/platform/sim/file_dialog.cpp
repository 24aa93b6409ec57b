/*
 * Records each request, runs the while-open hook and then calls done once, on the caller's thread
 * and with the lock released, so both may call back into the dialog.
 */
#include "platform/sim/file_dialog.h"

namespace parlino::platform::sim {

void SimFileDialog::show(const FileDialogRequest& request, Done done) {
  WhileOpen hook;
  std::optional<Answer> answer;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    hook = while_open_;
    if (!answers_.empty()) {
      // Taken before the hook runs, so an answer the hook queues serves the next show.
      answer.emplace(std::move(answers_.front()));
      answers_.pop_front();
    }
  }
  if (hook) hook(request);
  done(answer ? std::move(*answer) : Answer(std::optional<std::string>()));
}

void SimFileDialog::answer(Answer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

void SimFileDialog::while_open(WhileOpen hook) {
  std::lock_guard lock(mutex_);
  while_open_ = std::move(hook);
}

std::vector<FileDialogRequest> SimFileDialog::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace parlino::platform::sim
