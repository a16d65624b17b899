/*
 * Runs queued jobs on worker threads and brings their completions back to one GLib main context.
 * submit() queues a job and wakes a worker, which runs the work unlocked, stores the completion
 * and, if none is pending, attaches an idle source whose flush() runs the stored batch. One mutex
 * guards the queue, the finished list, the counters and the flags.
 */
#include "server/core/hash_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The workers yield the CPU to the request loop: hashing may wait, a sensor's post should not.
constexpr int kWorkerNice = 10;
constexpr size_t kWaitingPerThread = 8;

struct Job {
  std::function<void()> work;
  std::function<void()> done;
};

}  // namespace

// Held by the pool, by each worker and by each attached flush source, so a flush dispatched after
// the pool is destroyed still finds valid memory, sees `stopping` and returns.
struct TervolanHashPool::Shared {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;
  std::vector<std::function<void()>> finished;  // completions waiting for the main context
  std::vector<std::thread> workers;
  GMainContext* context = nullptr;
  size_t pending = 0;  // submitted, completion not run
  guint64 refused = 0;
  bool stopping = false;
  bool flush_scheduled = false;

  // Runs on the main context: the completions of the jobs finished so far.
  static gboolean flush(gpointer data) {
    auto* self = static_cast<std::shared_ptr<Shared>*>(data);
    Shared& shared = **self;
    std::vector<std::function<void()>> done;
    {
      std::lock_guard lock(shared.mutex);
      shared.flush_scheduled = false;
      if (shared.stopping) return G_SOURCE_REMOVE;
      // Taking the batch out lets completions run without the lock; one that calls submit() would
      // otherwise deadlock on this mutex.
      done.swap(shared.finished);
      shared.pending -= done.size();
    }
    for (auto& d : done)
      if (d) d();
    return G_SOURCE_REMOVE;
  }

  void run(std::shared_ptr<Shared> self) {
    // On Linux the nice value belongs to a thread, so passing gettid() slows this worker alone.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWorkerNice);
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      // Tested before the queue is looked at, so jobs still waiting at shutdown are dropped, not
      // run.
      if (stopping) return;
      Job job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      if (job.work) job.work();
      lock.lock();
      // An empty completion is stored too, because flush() lowers `pending` by the size of this
      // list.
      finished.push_back(std::move(job.done));
      if (!flush_scheduled) {
        flush_scheduled = true;
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, flush, new std::shared_ptr<Shared>(self),
                              [](gpointer p) { delete static_cast<std::shared_ptr<Shared>*>(p); });
        g_source_attach(source, context);
        g_source_unref(source);
      }
    }
  }
};

TervolanHashPool::TervolanHashPool(size_t threads, size_t max_waiting)
    : shared_(std::make_shared<Shared>()),
      threads_(std::max<size_t>(threads, 1)),
      max_waiting_(max_waiting) {
  shared_->context = g_main_context_ref_thread_default();
  for (size_t i = 0; i < threads_; ++i)
    shared_->workers.emplace_back([shared = shared_] { shared->run(shared); });
}

TervolanHashPool::~TervolanHashPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  // Once all workers are joined, none can attach a source, so the context can be released.
  for (std::thread& worker : shared_->workers) worker.join();
  g_main_context_unref(shared_->context);
}

bool TervolanHashPool::submit(std::function<void()> work, std::function<void()> done, bool always) {
  {
    std::lock_guard lock(shared_->mutex);
    // Running jobs have left the queue: with one thread busy and `max_waiting` 2, two more are
    // accepted and the next is refused.
    if (!always && shared_->queue.size() >= max_waiting_) {
      ++shared_->refused;
      return false;
    }
    shared_->queue.push_back(Job{std::move(work), std::move(done)});
    ++shared_->pending;
  }
  shared_->wake.notify_one();
  return true;
}

size_t TervolanHashPool::pending() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->pending;
}

guint64 TervolanHashPool::refused() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->refused;
}

TervolanHashPool& tervolan_hash_pool() {
  // Made in the default context whichever thread asks first; never destroyed, as the workers
  // may be in the middle of a hash when the process exits.
  static TervolanHashPool* pool = [] {
    g_main_context_push_thread_default(g_main_context_default());
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // Six cores give 3 threads and 24 waiting jobs; a single core gives 0, raised to 1.
    size_t threads = std::clamp<size_t>(cores / 2, 1, 4);
    auto* made = new TervolanHashPool(threads, threads * kWaitingPerThread);
    g_main_context_pop_thread_default(g_main_context_default());
    return made;
  }();
  return *pool;
}
