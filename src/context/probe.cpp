#include "context/probe.h"

#include "context/capture.h"
#include "core/log.h"

namespace parlino::context {

Result<void> probe_target() {
  auto target = PARLINO_TRY(ContextEngine().capture());
  log::info("parlino", "foreground target probe passed",
            {{"process_name", target.executable_path},
             {"process_id", static_cast<std::int64_t>(target.pid)},
             {"is_editable", target.typable}});
  return {};
}

}  // namespace parlino::context
