// An update service as the dictation controller drives it while the application is idle.
#pragma once

#include "core/error.h"
#include "core/task.h"

namespace parlino::updates {

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  virtual void auto_download_if_enabled() = 0;
  // An unsaved result waits for manual copy: do not install.
  virtual void set_pending_result_wait(bool waiting) = 0;
  // Installs a ready update; true when the installation starts and the application must quit.
  // Its store reads run on the blocking pool.
  [[nodiscard]] virtual rt::Task<Result<bool>> apply_when_idle() = 0;
  // Starts installing an update when one is ready.
  virtual void request_start() = 0;
};

}  // namespace parlino::updates
