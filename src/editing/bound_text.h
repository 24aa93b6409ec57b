// The snapshot of a bound field that post-insert learning reads back.
#pragma once

#include <string>

namespace parlino::editing {

struct BoundTextSnapshot {
  std::string identity;  // the identity token the read was proved against
  std::string text;
  bool editable = false;
  bool sensitive = false;
};

}  // namespace parlino::editing
