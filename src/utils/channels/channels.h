// Turns a stream of single values into a stream of batches: a batch is handed on when it holds
// maxItems values or when the flush interval since its window started has passed, whichever
// comes first. One background task per call; the caller owns the input and closes it to end the
// task, and the consumer must keep receiving until the output is closed (or the task waits on
// its send forever). T must be movable and default-constructible. Thread safety: the channels
// may be shared by any number of tasks.
#pragma once

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/format.h"  // Duration
#include "base/task.h"

namespace kavet::channels {

// Returns an unbuffered channel of batches that is closed once `values` is closed and drained.
template <class T>
std::shared_ptr<Channel<std::vector<T>>> BatchValues(std::shared_ptr<Channel<T>> values,
                                                     int maxItems, Duration interval) {
  auto batches = std::make_shared<Channel<std::vector<T>>>(0);
  Go("BatchValues", [values = std::move(values), batches, maxItems, interval] {
    using Status = typename Channel<T>::RecvStatus;
    const size_t limit = maxItems < 1 ? 1 : static_cast<size_t>(maxItems);
    bool input_closed = false;
    while (!input_closed) {
      // The window's interval starts now, after the previous batch was received.
      const auto window_end =
          clockinternal::SaturatingAdd(std::chrono::steady_clock::now(), interval);
      std::vector<T> batch;
      for (;;) {
        T value;
        Status status = values->ReceiveUntil(window_end, value);
        if (status == Status::kTimeout) break;
        if (status == Status::kClosed) {
          input_closed = true;
          break;
        }
        batch.push_back(std::move(value));
        if (batch.size() >= limit) break;
      }
      if (!batch.empty()) batches->Send(std::move(batch));
    }
    batches->Close();
  });
  return batches;
}

}  // namespace kavet::channels
