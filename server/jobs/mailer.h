// TervolanMailer: runs the alert mail deliveries on a worker thread of its own, one at a time and
// in the order they were queued, so that a slow or silent mail relay (each SMTP step may take its
// full time-out) never holds the main loop and the requests it serves. A job never touches the
// database: what it logs reaches the log handler, which hands it to the main loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>

class TervolanMailer {
 public:
  // What queue() did with a job.
  enum class Queued { kYes, kFull, kAlreadyWaiting };

  // Holds at most `max_waiting` jobs besides the one running; the thread starts with the first.
  explicit TervolanMailer(size_t max_waiting = 64);
  // Waits for the job in progress (bounded by the SMTP time-outs), drops the others with a warning.
  ~TervolanMailer();
  TervolanMailer(const TervolanMailer&) = delete;
  TervolanMailer& operator=(const TervolanMailer&) = delete;

  // Queues `job` for device `device_id`, unless the queue is full or the device has one waiting.
  Queued queue(int device_id, std::function<void()> job);
  // True while a job of `device_id` is queued or running.
  bool waiting(int device_id) const;
  // True when nothing is queued or running.
  bool idle() const;

 private:
  struct Job {
    int device_id;
    std::function<void()> run;
  };

  void work();

  const size_t max_waiting_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::unordered_set<int> devices_;  // queued or running
  bool stopping_ = false;
  std::thread thread_;
};
