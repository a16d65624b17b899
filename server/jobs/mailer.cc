/*
 * Runs queued jobs one at a time on a worker thread that starts with the first job. One mutex
 * guards the job queue, the device set and the stop flag; the condition variable wakes the worker.
 * A device id stays in the set from queue() until its job has finished, so at most one job per
 * device is waiting or running.
 */
#include "server/jobs/mailer.h"

#include <glib.h>

#include "common/log.h"

TervolanMailer::TervolanMailer(size_t max_waiting) : max_waiting_(max_waiting) {}

TervolanMailer::~TervolanMailer() {
  size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped = jobs_.size();
    jobs_.clear();
  }
  wake_.notify_all();
  // Joined without holding the mutex, since the worker needs it to finish a running job and see
  // the flag.
  if (thread_.joinable()) thread_.join();
  if (dropped > 0)
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%zu alert mails not sent: the server is stopping", dropped);
}

TervolanMailer::Queued TervolanMailer::queue(int device_id, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (devices_.contains(device_id)) return Queued::kAlreadyWaiting;
    if (jobs_.size() >= max_waiting_) return Queued::kFull;
    devices_.insert(device_id);
    jobs_.push_back({device_id, std::move(job)});
    if (!thread_.joinable()) thread_ = std::thread(&TervolanMailer::work, this);
  }
  wake_.notify_one();
  return Queued::kYes;
}

bool TervolanMailer::waiting(int device_id) const {
  std::lock_guard lock(mutex_);
  return devices_.contains(device_id);
}

bool TervolanMailer::idle() const {
  std::lock_guard lock(mutex_);
  return devices_.empty();
}

void TervolanMailer::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job.run();
    lock.lock();
    devices_.erase(job.device_id);
    // Whoever waits on the main loop for the mail to go out looks again.
    g_main_context_wakeup(nullptr);
  }
}
