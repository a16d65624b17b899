// TervolanHashPool: a few threads for password hashing, which takes tens of milliseconds of CPU
// (yescrypt) and must never run on the request loop. Each job's work runs on a pool thread; its
// completion runs afterwards on the main context that made the pool. The queue is bounded, so a
// crowd of clients guessing passwords cannot make it grow without end: a full pool says no at
// once and the caller answers "busy".
#pragma once

#include <glib.h>

#include <cstddef>
#include <functional>
#include <memory>

class TervolanHashPool {
 public:
  // `threads` workers; at most `max_waiting` jobs wait beside those being worked on. Completions
  // run in the thread-default main context of the caller.
  TervolanHashPool(size_t threads, size_t max_waiting);
  // Stops the workers after the jobs they are on; completions not yet run never run.
  ~TervolanHashPool();
  TervolanHashPool(const TervolanHashPool&) = delete;
  TervolanHashPool& operator=(const TervolanHashPool&) = delete;

  // Runs `work` on a pool thread, then `done` on the main context. False, and nothing runs, when
  // the queue is full, unless `always` (for work only logged-in users can ask for).
  bool submit(std::function<void()> work, std::function<void()> done, bool always = false);
  // Jobs submitted whose completion has not run yet.
  size_t pending() const;
  // Jobs refused for a full queue since the start.
  guint64 refused() const;
  size_t threads() const { return threads_; }
  size_t max_waiting() const { return max_waiting_; }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  size_t threads_;
  size_t max_waiting_;
};

// The server's pool, made on first use in the default main context: a worker per two cores
// (one at least, four at most), eight waiting jobs per worker.
TervolanHashPool& tervolan_hash_pool();
