// The speech provider: starts one session task per voice task and hands back its handle. The task
// claims the prepared permit, starts the audio source task, runs the transport run loop until the
// final transcript or a failure, and reports a failure to the controller once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asr/provider.h"
#include "config/app_config.h"

namespace parlino::asr::parlino {

class ParlinoAsrProvider final : public AsrProvider {
 public:
  ParlinoAsrProvider(config::AsrConfig config, lease::LeaseManager leases);

  const lease::LeaseManager& lease_manager() const override { return leases_; }
  void set_languages(std::vector<std::string> languages) override;
  std::unique_ptr<AsrSessionHandle> start_session_with_cleanup_context(SessionStartRequest request) override;

 private:
  mutable std::mutex m_;
  config::AsrConfig config_;
  lease::LeaseManager leases_;
};

}  // namespace parlino::asr::parlino
