// Runs a child process with a chosen environment and collects its exit status and output.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace parlino::testing {

struct ProcessResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string standard_output;
  std::string standard_error;
};

struct ProcessOptions {
  // Variables set (value) or removed (nullopt) on top of the current environment.
  std::map<std::string, std::optional<std::string>> environment;
  int timeout_seconds = 60;
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// The program's path in a directory of PATH (/usr/bin:/bin when PATH is unset); none when absent.
std::optional<std::string> find_program(const std::string& name);

// build/parlino of the current build tree.
std::string parlino_executable();

}  // namespace parlino::testing
