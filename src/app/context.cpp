#include "app/context.h"

namespace parlino::app {

AppContext build_context() { return AppContext{.package = {.name = "parlino", .version = "0.1.20"}}; }

}  // namespace parlino::app
