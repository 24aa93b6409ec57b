// Simulated file chooser: answers from a queue (a path, a cancel or an error) and records every
// request; with nothing queued it cancels. It answers before `show` returns.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/file_dialog.h"

namespace parlino::platform::sim {

class SimFileDialog final : public FileDialog {
 public:
  // Runs on the main thread while the dialog is "open", before it answers.
  using WhileOpen = std::function<void(const FileDialogRequest&)>;

  void show(const FileDialogRequest& request, Done done) override;

  void answer(Answer answer);
  void while_open(WhileOpen hook);
  std::vector<FileDialogRequest> requests() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  WhileOpen while_open_;
  std::vector<FileDialogRequest> requests_;
};

}  // namespace parlino::platform::sim
