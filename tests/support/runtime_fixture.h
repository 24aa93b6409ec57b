// A test fixture with a runtime (real time unless the options say otherwise) made current for the
// test, and a way to run a task on it.
#pragma once

#include <gtest/gtest.h>

#include "core/runtime.h"

namespace parlino::test {

class RuntimeTest : public ::testing::Test {
 protected:
  explicit RuntimeTest(rt::Options options = {.worker_threads = 2}) : runtime_(options), current_(runtime_) {}

  template <class T>
  T run(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  rt::Runtime runtime_;
  rt::CurrentRuntime current_;
};

}  // namespace parlino::test
