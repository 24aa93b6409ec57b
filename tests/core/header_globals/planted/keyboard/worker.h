// An object that keeps its atomics behind its own functions.
#pragma once
#include <atomic>
namespace x {
class Worker {
 public:
  void run();

 private:
  std::atomic<bool> running_{false};
};
Worker& worker();
}
