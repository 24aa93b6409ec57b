// A reader-writer lock whose try-read fails while a writer holds the lock or waits for it, so a
// reader that must not wait never delays a writer either, and RwCell, a value behind one.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace parlino::keyboard {

// One 32-bit word holds the whole lock: readers in the low 16 bits, waiting writers from bit 16,
// the active writer in bit 31. Two readers and one waiting writer make 0x00010002, which kBlocked
// already closes to new readers.
class RwLock {
 public:
  bool try_read() noexcept {
    auto v = state_.load(std::memory_order_relaxed);
    // A failed exchange reloads v, so a writer that arrived meanwhile ends the loop.
    while ((v & kBlocked) == 0)
      if (state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) return true;
    return false;
  }
  // A thread must not call this while it already holds a read: a writer queued in between would
  // wait for the first read, and the second for that writer.
  void read() noexcept {
    for (;;) {
      auto v = state_.load(std::memory_order_relaxed);
      if ((v & kBlocked) == 0) {
        if (state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) return;
        continue;
      }
      state_.wait(v);
    }
  }
  void unlock_read() noexcept {
    // fetch_sub returns the old value, hence the extra minus one. Readers and writers sleep on the
    // same word, so notify_all is needed to be sure of reaching a writer.
    if (((state_.fetch_sub(1, std::memory_order_release) - 1) & kReaders) == 0) state_.notify_all();
  }
  void write() noexcept {
    // Queuing before the first test keeps new readers out, so a steady stream of them cannot
    // starve the writer.
    state_.fetch_add(kWaiter, std::memory_order_relaxed);
    for (;;) {
      auto v = state_.load(std::memory_order_relaxed);
      if ((v & (kWriter | kReaders)) == 0) {
        // Leaves the queue and takes the lock in one step: 0x00020000 becomes 0x80010000, with one
        // writer still waiting.
        if (state_.compare_exchange_weak(v, (v - kWaiter) | kWriter, std::memory_order_acquire)) return;
        continue;
      }
      state_.wait(v);
    }
  }
  void unlock_write() noexcept {
    state_.fetch_and(~kWriter, std::memory_order_release);
    state_.notify_all();
  }

 private:
  static constexpr std::uint32_t kReaders = 0xFFFF;
  static constexpr std::uint32_t kWaiter = 0x10000;
  static constexpr std::uint32_t kWriter = 0x80000000;
  static constexpr std::uint32_t kBlocked = 0xFFFF0000;  // a writer holds or waits
  std::atomic<std::uint32_t> state_{0};
};

template <class T>
class RwCell {
 public:
  template <class... A>
  explicit RwCell(A&&... args) : value_(std::forward<A>(args)...) {}

  class ReadGuard {
   public:
    // The emptied source unlocks nothing, so the lock is released once.
    ReadGuard(ReadGuard&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
    ~ReadGuard() {
      if (cell_) cell_->lock_.unlock_read();
    }
    const T& operator*() const { return cell_->value_; }
    const T* operator->() const { return &cell_->value_; }

   private:
    friend class RwCell;
    explicit ReadGuard(RwCell* c) : cell_(c) {}
    RwCell* cell_;
  };
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
    ~WriteGuard() { unlock(); }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }
    // Releases early; the guard must not be dereferenced afterwards, and its destructor then does
    // nothing.
    void unlock() {
      if (cell_) std::exchange(cell_, nullptr)->lock_.unlock_write();
    }

   private:
    friend class RwCell;
    explicit WriteGuard(RwCell* c) : cell_(c) {}
    RwCell* cell_;
  };

  ReadGuard read() {
    lock_.read();
    return ReadGuard(this);
  }
  std::optional<ReadGuard> try_read() {
    if (!lock_.try_read()) return std::nullopt;
    return ReadGuard(this);
  }
  WriteGuard write() {
    lock_.write();
    return WriteGuard(this);
  }

 private:
  RwLock lock_;
  T value_;
};

}  // namespace parlino::keyboard
