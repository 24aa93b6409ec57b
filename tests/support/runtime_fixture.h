// A test fixture with a real-time runtime made current for the test, and a way to run a task on it.
#pragma once

#include <gtest/gtest.h>

#include "core/runtime.h"

namespace parlino::test {

class RuntimeTest : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  rt::Runtime runtime_{rt::Options{.worker_threads = 2}};
  rt::CurrentRuntime current_{runtime_};
};

}  // namespace parlino::test
