// OS threads with a name the system tools show (ps, top, debuggers).
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace parlino::rt {

// Starts a thread named `name`, cut to the 15 characters the OS keeps, that runs `fn`.
std::thread spawn_named_thread(std::string name, std::move_only_function<void()> fn);

}  // namespace parlino::rt
