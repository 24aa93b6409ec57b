// Service answers read by the sign-in, the feedback upload, the forced-update gate and the
// updaters: any body gives a value or an error, never an exception or a crash. A poll answer that
// approves carries tokens; a feed read back from its own members is the same feed.
#include <string>

#include "auth/browser_login/browser_login.h"
#include "core/json.h"
#include "feedback/feedback.h"
#include "fuzz_support.h"
#include "net/client_contract.h"
#include "updates/desktop/feed.h"

using namespace parlino;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  namespace bl = auth::browser_login;
  if (auto answer = parse_json(body)) {
    if (auto poll = bl::parse_poll_response(*answer))
      PARLINO_FUZZ_CHECK((poll->kind == bl::PollAnswer::Kind::Approved) == poll->tokens.has_value());
    (void)bl::decode_tokens(*answer);
  }
  if (auto feedback = decode_json<feedback::FeedbackSuccess>(body)) {
    nlohmann::json written = *feedback;
    PARLINO_FUZZ_CHECK(written.get<feedback::FeedbackSuccess>().ticket_no == feedback->ticket_no);
  }
  for (std::uint16_t status : {426, 200}) {
    auto upgrade = net::client_contract::parse_upgrade(status, "2.0.0", "stable", body);
    if (status != 426) PARLINO_FUZZ_CHECK(!upgrade);
  }
  if (auto feed = updates::desktop::parse_feed(body)) {
    const nlohmann::json members = {{"manifestJson", feed->manifest_json},
                                    {"keyId", feed->key_id},
                                    {"signatureHex", feed->signature_hex},
                                    {"artifactUrl", feed->artifact_url}};
    auto again = updates::desktop::parse_feed(members.dump());
    PARLINO_FUZZ_CHECK(again.has_value() && *again == *feed);
  }
  return 0;
}
