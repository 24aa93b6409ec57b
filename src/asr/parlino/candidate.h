// The hedged candidate: after capture has ended and the live connection went quiet, a second
// connection asks the service where the task stands, claims the task, and once the service has
// moved it over, the live loop hands the task to it through the context's handoff slot.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "asr/parlino/live_loop.h"
#include "asr/parlino/recovery_progress.h"
#include "asr/parlino/session_budget.h"
#include "asr/parlino/session_context.h"
#include "asr/parlino/socket.h"

namespace parlino::asr::parlino {

inline constexpr auto kCandidateDeadline = std::chrono::seconds(10);
inline constexpr std::size_t kClaimBuffer = 32;

// A connection a candidate took the task over with, parked for the next connection attempt.
struct ClaimedConnection {
  WebSocketConnection connection;
  ConnectionPrelude prelude;
  std::shared_ptr<SocketIo> socket;
};

// The candidate's connection after the service answered its probe with this progress.
struct ProbedConnection {
  WebSocketConnection connection;
  std::shared_ptr<SocketIo> socket;
  recovery_progress::RecoveryProgress progress;
};

using CandidateStep = std::variant<ClaimedConnection, ProbedConnection>;

// At most one per live connection. Its step runs as a child task that ends with the candidate.
class Candidate {
 public:
  Candidate(recovery_progress::RecoveryProgress claim, bool claim_sent, rt::JoinHandle<Result<CandidateStep>> step);
  Candidate(Candidate&&) noexcept = default;
  Candidate& operator=(Candidate&&) noexcept = default;
  ~Candidate();

  // The step's result, or Timeout once the candidate's 10 s deadline has passed. Cancel-safe:
  // a cancelled poll leaves the step running.
  static rt::Task<Result<CandidateStep>> poll(std::optional<Candidate>& slot);

  recovery_progress::RecoveryProgress claim;
  rt::Clock::time_point deadline;
  bool claim_sent = false;

 private:
  friend Result<void> claim_candidate(const SessionContext&, const AsrLease&, Candidate&, ProbedConnection,
                                      std::uint64_t);
  rt::JoinHandle<Result<CandidateStep>> step_;
};

// Connects a candidate beside the live connection of epoch `live_epoch` and probes (or, with
// `fast_resume`, claims at once); fails when its request or start cannot be built.
[[nodiscard]] Result<Candidate> begin_candidate(const SessionContext& context, const AsrLease& permit,
                                                recovery_progress::RecoveryProgress claim, std::uint64_t live_epoch);
// Sends the claim on a probed connection; the candidate's step becomes the claim.
[[nodiscard]] Result<void> claim_candidate(const SessionContext& context, const AsrLease& permit, Candidate& candidate,
                                           ProbedConnection probed, std::uint64_t local_samples);
// Parks the claimed connection and returns the handoff failure that ends the live loop.
Error accept_handoff(SessionContext& context, ClaimedConnection claimed, const recovery_progress::RecoveryProgress& claim);
// The failure the live loop ends with when its connection failed: the live failure, or the
// handoff when a claiming candidate takes the task over first.
rt::Task<Error> recover_active_failure(SessionContext& context, std::optional<Candidate>& slot,
                                       const SessionBudget& budget, Error live);

}  // namespace parlino::asr::parlino
