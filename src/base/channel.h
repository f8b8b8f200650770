// A typed channel between tasks, shared as std::shared_ptr<Channel<T>>: a bounded FIFO buffer
// (capacity 0 = unbuffered: a send completes when a receiver has taken the value) with Close
// (receivers drain what is buffered, then see the end; senders fail) and context- and
// timer-aware waits. When a context has ended, a wait reports that first, before any value.
// Thread safety: every method may be called from any number of tasks at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace kavet {

template <class T>
class Channel {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  enum class RecvStatus { kValue, kClosed, kTimeout, kCanceled };

  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is buffered (unbuffered: received); false when closed.
  bool Send(T v) {
    std::unique_lock lock(mu_);
    return SendLocked(lock, v, nullptr);
  }

  // As Send; also false when ctx ends first (the value is then dropped).
  bool Send(const Context& ctx, T v) {
    if (ctx.IsDone()) return false;
    if (capacity_ > 0) {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (buf_.size() < capacity_) {
        PushLocked(std::move(v));
        return true;
      }
    }
    Waker waker(*this, ctx);
    std::unique_lock lock(mu_);
    return SendLocked(lock, v, &waker.ended);
  }

  // Never blocks: true when the value was buffered (unbuffered: handed to a waiting receiver).
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ > 0 ? buf_.size() >= capacity_ : !(buf_.empty() && recv_waiters_ > 0)) {
      return false;
    }
    PushLocked(std::move(v));
    return true;
  }

  // Blocks for the next value; nullopt when closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    std::optional<T> out;
    ReceiveLocked(lock, out, nullptr, nullptr);
    return out;
  }

  // As Receive; nullopt also when ctx ends first.
  std::optional<T> Receive(const Context& ctx) {
    std::optional<T> out;
    if (ctx.IsDone()) return out;
    {
      std::lock_guard lock(mu_);
      if (!buf_.empty()) {
        out.emplace(PopLocked());
        return out;
      }
      if (closed_) return out;
    }
    Waker waker(*this, ctx);
    std::unique_lock lock(mu_);
    ReceiveLocked(lock, out, &waker.ended, nullptr);
    return out;
  }

  // Never blocks: a buffered value (unbuffered: the value of a waiting sender), else nullopt.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    std::optional<T> out;
    if (!buf_.empty()) out.emplace(PopLocked());
    return out;
  }

  // Waits for a value until t (and, when given, until ctx ends): kValue with `out` set, kClosed
  // (closed and drained), kTimeout or kCanceled.
  RecvStatus ReceiveUntil(SteadyTime t, T& out, const Context* ctx = nullptr) {
    if (ctx != nullptr && ctx->IsDone()) return RecvStatus::kCanceled;
    std::optional<T> got;
    RecvStatus status;
    if (ctx == nullptr) {
      std::unique_lock lock(mu_);
      status = ReceiveLocked(lock, got, nullptr, &t);
    } else {
      Waker waker(*this, *ctx);
      std::unique_lock lock(mu_);
      status = ReceiveLocked(lock, got, &waker.ended, &t);
    }
    if (status == RecvStatus::kValue) out = std::move(*got);
    return status;
  }

  // Idempotent. Wakes every waiting sender (they fail) and receiver.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    send_cv_.notify_all();
    recv_cv_.notify_all();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Buffered values (always 0 for an unbuffered channel).
  size_t Size() const {
    std::lock_guard lock(mu_);
    return capacity_ == 0 ? 0 : buf_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  // Wakes this channel's waiters when ctx ends. Its destructor unregisters, waiting for a
  // running callback, so it must be destroyed with mu_ unlocked.
  struct Waker {
    Waker(Channel& ch, const Context& ctx)
        : handle(ctx.AfterFunc([this, &ch] {
            ended.store(true);
            std::lock_guard lock(ch.mu_);
            ch.send_cv_.notify_all();
            ch.recv_cv_.notify_all();
          })) {}
    ~Waker() { handle.Stop(); }
    std::atomic<bool> ended{false};
    AfterFuncHandle handle;
  };

  size_t Slots() const { return capacity_ == 0 ? 1 : capacity_; }

  void PushLocked(T&& v) {
    buf_.push_back(std::move(v));
    ++pushed_;
    if (recv_waiters_ > 0) recv_cv_.notify_one();
  }

  T PopLocked() {
    T v = std::move(buf_.front());
    buf_.pop_front();
    ++popped_;
    if (send_waiters_ > 0) {
      // Unbuffered: the waiting owner of the value and senders waiting for the slot.
      if (capacity_ == 0) {
        send_cv_.notify_all();
      } else {
        send_cv_.notify_one();
      }
    }
    return v;
  }

  static bool Ended(const std::atomic<bool>* ended) { return ended != nullptr && ended->load(); }

  bool SendLocked(std::unique_lock<std::mutex>& lock, T& v, const std::atomic<bool>* ended) {
    for (;;) {
      if (closed_) return false;
      if (Ended(ended)) {
        // Hand a wake-up we may have taken to another sender.
        if (send_waiters_ > 0 && buf_.size() < Slots()) send_cv_.notify_one();
        return false;
      }
      if (buf_.size() < Slots()) break;
      ++send_waiters_;
      send_cv_.wait(lock);
      --send_waiters_;
    }
    PushLocked(std::move(v));
    if (capacity_ > 0) return true;
    const uint64_t seq = pushed_;
    while (popped_ < seq) {
      if (closed_ || Ended(ended)) {
        // Not received: take the value back out of the slot.
        buf_.pop_back();
        --pushed_;
        if (send_waiters_ > 0) send_cv_.notify_all();
        return false;
      }
      ++send_waiters_;
      send_cv_.wait(lock);
      --send_waiters_;
    }
    return true;
  }

  RecvStatus ReceiveLocked(std::unique_lock<std::mutex>& lock, std::optional<T>& out,
                           const std::atomic<bool>* ended, const SteadyTime* until) {
    for (;;) {
      if (Ended(ended)) {
        if (recv_waiters_ > 0 && !buf_.empty()) recv_cv_.notify_one();
        return RecvStatus::kCanceled;
      }
      if (!buf_.empty()) {
        out.emplace(PopLocked());
        return RecvStatus::kValue;
      }
      if (closed_) return RecvStatus::kClosed;
      if (until != nullptr && std::chrono::steady_clock::now() >= *until) {
        return RecvStatus::kTimeout;
      }
      ++recv_waiters_;
      if (until != nullptr) {
        recv_cv_.wait_until(lock, *until);
      } else {
        recv_cv_.wait(lock);
      }
      --recv_waiters_;
    }
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable send_cv_;
  std::condition_variable recv_cv_;
  std::deque<T> buf_;
  bool closed_ = false;
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
  int send_waiters_ = 0;
  int recv_waiters_ = 0;
};

}  // namespace kavet
