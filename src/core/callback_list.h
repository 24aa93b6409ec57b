// A list of callbacks that a lower module notifies and higher modules subscribe to, so that the
// lower one never names them. A subscription removes its callback when destroyed. Callbacks run on
// the notifying thread, outside the list's lock; one removed while a notification is under way may
// still be called by it.
//
//   CallbackList<> changed;
//   auto subscription = changed.add([] { reset_notices(); });
//   changed.notify();
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace parlino {

template <class... Args>
class CallbackList {
  struct Shared {
    std::mutex mutex;
    std::map<std::uint64_t, std::function<void(Args...)>> callbacks;
    std::uint64_t next = 0;
  };

 public:
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept : shared_(std::move(other.shared_)), id_(other.id_) {}
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        reset();
        shared_ = std::move(other.shared_);
        id_ = other.id_;
      }
      return *this;
    }
    ~Subscription() { reset(); }

    void reset() {
      if (auto shared = shared_.lock()) {
        std::lock_guard lock(shared->mutex);
        shared->callbacks.erase(id_);
      }
      shared_.reset();
    }

   private:
    friend class CallbackList;
    Subscription(std::weak_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
    std::weak_ptr<Shared> shared_;
    std::uint64_t id_ = 0;
  };

  [[nodiscard]] Subscription add(std::function<void(Args...)> callback) {
    std::lock_guard lock(shared_->mutex);
    const std::uint64_t id = shared_->next++;
    shared_->callbacks.emplace(id, std::move(callback));
    return Subscription(shared_, id);
  }

  // Calls every callback in the order they were added, outside the list's lock.
  void notify(Args... args) const {
    std::vector<std::function<void(Args...)>> callbacks;
    {
      std::lock_guard lock(shared_->mutex);
      for (const auto& [id, callback] : shared_->callbacks) callbacks.push_back(callback);
    }
    for (const auto& callback : callbacks) callback(args...);
  }

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace parlino
