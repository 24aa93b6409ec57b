#include "app/context.h"

#include "client_contract.h"

namespace parlino::app {

AppContext build_context() {
  return AppContext{.package = {.name = "parlino", .version = std::string(client_contract::kClientVersion)}};
}

}  // namespace parlino::app
