/*
 * Holds the process-wide launch agents backend, whose default is null: callers get null until one
 * is installed, and again after null is installed.
 */
#include "platform/launch_agents.h"

#include "platform/installed.h"

namespace parlino::platform {
namespace {

Installed<LaunchAgents>& installed_agents() {
  static Installed<LaunchAgents> agents([]() -> std::shared_ptr<LaunchAgents> { return nullptr; });
  return agents;
}

}  // namespace

std::shared_ptr<LaunchAgents> launch_agents() { return installed_agents().get(); }
void install_launch_agents(std::shared_ptr<LaunchAgents> agents) { installed_agents().install(std::move(agents)); }

}  // namespace parlino::platform
