// One connection attempt of a task against the speech stand-in, outside the run loop: a context
// whose capture has ended, a permit naming the stand-in, and its budget. Real time unless the
// options say otherwise; the name resolver is scripted and the root store holds the test CA.
#pragma once

#include <gtest/gtest.h>

#include "asr/parlino/connection.h"
#include "net/network_path.h"
#include "platform/name_resolver.h"
#include "platform/root_store.h"
#include "platform/sim/name_resolver.h"
#include "platform/sim/root_store.h"
#include "support/recording_session_metrics.h"
#include "support/runtime_fixture.h"
#include "support/speech/speech_standin.h"
#include "support/test_tls.h"

namespace parlino::asr::parlino::test_support {

using namespace std::chrono_literals;

inline constexpr const char* kAttemptTask = "6f9619ff-8b86-4011-b42d-00c04fc964ff";

// A connection script: the correct service shaped by `shape`.
template <class F>
test::SpeechScript scripted(F shape) {
  test::SpeechScript s;
  shape(s);
  return s;
}

class AttemptTest : public test::RuntimeTest {
 protected:
  explicit AttemptTest(rt::Options options = {.worker_threads = 2}) : RuntimeTest(options) {
    platform::install_root_store(std::make_shared<platform::sim::FixedRootStore>(ca_.certificate_pem()));
    platform::install_name_resolver(resolver_);
  }
  ~AttemptTest() override {
    resolver_->release();
    runtime_.shutdown();
    platform::install_name_resolver(nullptr);
    platform::install_root_store(nullptr);
  }

  // A task whose `samples` of audio were all captured.
  SessionContext context(std::size_t samples, bool capture_ended = true) {
    SessionContext c(kAttemptTask, "rec", events_.first, diagnostics::SharedSessionMetrics(metrics_),
                     std::make_shared<SharedSnapshot>(false));
    c.client_connection_id = "conn-1";
    c.socket_epoch = 1;
    c.source->update([&](Source& s) {
      for (std::size_t i = 0; i < samples; ++i) s.samples.push_back(static_cast<std::int16_t>(i * 31 - 20000));
      if (capture_ended) s.capture_ended_at = rt::Clock::now();
      return 0;
    });
    return c;
  }

  AsrLease permit(std::string endpoint) const {
    AsrLease p;
    p.protocol = "parlino.voice.v1";
    p.task_id = kAttemptTask;
    p.endpoint = std::move(endpoint);
    p.credential = "voice";
    p.max_session_seconds = 300;
    p.deadlines = lease::BoundDeadlines{rt::Clock::now() + 600s, rt::Clock::now() + 600s};
    return p;
  }

  // The attempt of connection epoch 1 to its end.
  rt::Task<Result<AsrTranscript>> attempt(SessionContext& ctx, const AsrLease& p) {
    auto budget = SessionBudget::create(p, [] { return Result<void>(); }, ctx.feedback, ctx.source,
                                        std::make_shared<std::atomic<bool>>(false), SystemTime{});
    if (!budget) co_return fail(std::move(budget.error()));
    AttemptShare share;
    auto network = net::network_path::subscribe();
    co_return co_await connection(ctx, p, *budget, share, network, 1);
  }

  test::TestCa ca_;
  std::shared_ptr<platform::sim::ScriptedNameResolver> resolver_ =
      std::make_shared<platform::sim::ScriptedNameResolver>();
  std::shared_ptr<test::RecordingSessionMetrics> metrics_ = std::make_shared<test::RecordingSessionMetrics>();
  std::pair<rt::Sender<SessionAsrEvent>, rt::Receiver<SessionAsrEvent>> events_ = rt::channel<SessionAsrEvent>();
};

}  // namespace parlino::asr::parlino::test_support
