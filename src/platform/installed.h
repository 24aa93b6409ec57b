// A process-wide platform service: its default backend, made on first use, unless another one was
// installed (the application at start, tests with a simulated backend). Installing null returns
// to the default.
#pragma once

#include <memory>
#include <mutex>

namespace parlino::platform {

template <class T>
class Installed {
 public:
  using MakeDefault = std::shared_ptr<T> (*)();
  explicit Installed(MakeDefault make_default) : make_default_(make_default) {}

  std::shared_ptr<T> get() {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = make_default_();
    return value_;
  }
  void install(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  MakeDefault make_default_;
  std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace parlino::platform
