// A planted process-wide flag, and a set of flags every module can reach.
#pragma once
#include <atomic>
namespace x {
extern std::atomic<bool> PLANTED;
struct Owner {
  std::atomic<bool> member{false};
};
Owner& owner();
const Owner& owner_view();
}
