#include "platform/sim/file_dialog.h"

namespace parlino::platform::sim {

SimFileDialog::Answer SimFileDialog::run(const FileDialogRequest& request) {
  WhileOpen hook;
  std::optional<Answer> answer;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    hook = while_open_;
    if (!answers_.empty()) {
      answer.emplace(std::move(answers_.front()));
      answers_.pop_front();
    }
  }
  if (hook) hook(request);
  if (!answer) return std::optional<std::string>();
  return std::move(*answer);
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
