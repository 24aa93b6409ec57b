#include "editing/learning.h"

namespace parlino::editing {

namespace {

class InertLearning final : public PostInsertLearning {
 public:
  void schedule_post_insert_learning(std::string, context::TargetContext, std::string, std::string,
                                     std::uint64_t) override {}
};

}  // namespace

std::shared_ptr<PostInsertLearning> inert_learning() { return std::make_shared<InertLearning>(); }

}  // namespace parlino::editing
