/*
 * Checks how an error chain becomes a UiError: the message comes from the localized context, while
 * code, status and diagnostic id come from a backend error if the chain holds one.
 */
#include <gtest/gtest.h>

#include "app/ui_error.h"
#include "net/backend_error.h"

namespace parlino::app {
namespace {

// The status is fixed at 409, so a 409 in a result must come from here.
net::BackendHttpError backend(std::optional<std::string> code, std::optional<std::string> diagnostic_id) {
  net::BackendHttpError e;
  e.status = 409;
  e.code = std::move(code);
  e.diagnostic_id = std::move(diagnostic_id);
  return e;
}

TEST(UiErrorRef, TakesTheMessageOfTheChainAndTheBackendAnswersFields) {
  // Its code, status and id differ from the backend's, so each expected value shows its source.
  // Under a backend error without code or id, these are cleared instead of kept.
  const locale::UiError earlier{locale::LocalizedMessage("native.auth.credentialUnavailable"), "stale", 500, "old-id"};
  struct Case {
    std::string name;
    Error error;
    locale::UiError expected;
  };
  const Case cases[] = {
      {"plain text", Error("disk on fire"), {locale::LocalizedMessage(std::string(kActionFailedId)), {}, {}, {}}},
      {"backend error alone",
       Error(backend("device_limit", "d-1")),
       {locale::LocalizedMessage(std::string(kActionFailedId)), "device_limit", 409, "d-1"}},
      {"message over a backend error",
       Error(backend("device_limit", "d-1")).context(locale::LocalizedMessage("native.auth.accountChanged")),
       {locale::LocalizedMessage("native.auth.accountChanged"), "device_limit", 409, "d-1"}},
      {"backend fields replace and clear a UiError's",
       Error(backend(std::nullopt, std::nullopt)).context(earlier),
       {locale::LocalizedMessage("native.auth.credentialUnavailable"), {}, 409, {}}},
      {"a UiError without a backend error stays as it is", Error("cause").context(earlier), earlier},
  };
  for (const auto& c : cases) {
    // Both functions must give the same result for each chain.
    EXPECT_EQ(ui_error_ref(c.error), c.expected) << c.name;
    EXPECT_EQ(ui_error(c.error), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace parlino::app
