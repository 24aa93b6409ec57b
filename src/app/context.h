// The generated application context: what the build compiles into the program and the process
// entry builds once, on a thread of its own, before anything else.
#pragma once

#include <string>

namespace parlino::app {

struct PackageInfo {
  std::string name;     // "parlino"
  std::string version;  // "0.1.20"
};

struct AppContext {
  PackageInfo package;
};

// Builds the context from the tables compiled into the program.
AppContext build_context();

}  // namespace parlino::app
