// A planted process-wide flag.
#pragma once
#include <atomic>
namespace x {
extern std::atomic<bool> PLANTED;
struct Owner {
  std::atomic<bool> member{false};
};
}
