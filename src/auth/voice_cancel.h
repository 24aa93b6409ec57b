// The abandon request of a voice task, built while the speech transport runs and sent once,
// without refresh or retry, when its guard fires.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/task.h"
#include "net/http.h"

namespace parlino::auth {

class VoiceHttpDiagnostic;

class PreparedVoiceCancel {
 public:
  PreparedVoiceCancel(net::Request request, std::string diagnostic_id, std::string task_id, net::Client client,
                      std::uint64_t account_revision);

  // Sends the request under a 2 s bound and logs the outcome in a voice diagnostic; the result is
  // dropped.
  static rt::Task<void> send(PreparedVoiceCancel cancel);

  const net::Request& request() const { return request_; }

 private:
  static rt::Task<Result<void>> deliver(const PreparedVoiceCancel& cancel, VoiceHttpDiagnostic& diagnostic);

  net::Request request_;
  std::string diagnostic_id_;
  std::string task_id_;
  net::Client client_;
  std::uint64_t account_revision_;
};

}  // namespace parlino::auth
