/*
 * Answers both service calls with the kAccountUnavailable failure and uses none of the arguments,
 * so a caller can hold a real object and handle one error path instead of testing for null.
 */
#include "productivity/service.h"

namespace parlino::productivity {
namespace {

class InertProductivity final : public ProductivityService {
 public:
  rt::Task<Result<nlohmann::json>> state() override { co_return fail(ProductivityFailure{kAccountUnavailable}); }
  rt::Task<Result<std::string>> run_text_rewrite(std::string, std::string, std::optional<std::string>, std::string,
                                                 std::uint64_t) override {
    co_return fail(ProductivityFailure{kAccountUnavailable});
  }
};

}  // namespace

std::shared_ptr<ProductivityService> inert_productivity() { return std::make_shared<InertProductivity>(); }

}  // namespace parlino::productivity
