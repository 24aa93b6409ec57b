// The web engine's processes that this process started.
#pragma once

#include <set>

namespace parlino::test {

// The pids of this process's WebKitWebProcess children that have not ended.
std::set<int> web_processes();

}  // namespace parlino::test
