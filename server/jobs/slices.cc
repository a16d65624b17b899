#include "server/jobs/slices.h"

#include <algorithm>

#include "server/core/server.h"

TervolanSlicer::TervolanSlicer(TervolanServer& server) : server_(server) {}

TervolanSlicer::~TervolanSlicer() {
  unschedule();
}

bool TervolanSlicer::start(Slice slice, std::function<void()> done) {
  if (running()) return false;
  slice_ = std::move(slice);
  done_ = std::move(done);
  slices_ = 0;
  longest_ = 0;
  schedule();
  return true;
}

void TervolanSlicer::schedule(bool later) {
  if (idle_id_ || timeout_id_) return;
  // Low priority: requests that are ready, and the commit of the write batch (an idle of default
  // priority), always go first. The time-out keeps the job moving when the loop is never idle.
  if (!later) idle_id_ = g_idle_add_full(G_PRIORITY_LOW, on_turn, this, nullptr);
  timeout_id_ =
      g_timeout_add_full(G_PRIORITY_DEFAULT, later ? kTervolanSliceLater : kTervolanSliceEvery,
                         on_turn, this, nullptr);
}

void TervolanSlicer::unschedule() {
  // The source that is running returns G_SOURCE_REMOVE itself; the other one is removed here.
  for (guint* id : {&idle_id_, &timeout_id_}) {
    GSource* source = *id ? g_main_context_find_source_by_id(nullptr, *id) : nullptr;
    if (source && !g_source_is_destroyed(source) && g_main_current_source() != source)
      g_source_destroy(source);
    *id = 0;
  }
}

gboolean TervolanSlicer::on_turn(gpointer self) {
  auto* slicer = static_cast<TervolanSlicer*>(self);
  slicer->unschedule();
  slicer->run_slice();
  return G_SOURCE_REMOVE;
}

void TervolanSlicer::run_slice() {
  if (!slice_) return;
  // The slice never joins the sensors' write batch. At low priority it comes after the batch's
  // commit; when the time-out brings it first (a loop that is never idle), the batch is committed
  // now, as it would be a moment later, and its requests are answered after that as always.
  if (server_.batch_open()) server_.commit_batch();
  gint64 start = g_get_monotonic_time();
  TervolanSliceNext next = slice_(start + kTervolanSliceTime);
  ++slices_;
  longest_ = std::max(longest_, g_get_monotonic_time() - start);
  if (next != TervolanSliceNext::kDone) {
    schedule(next == TervolanSliceNext::kLater);
    return;
  }
  slice_ = nullptr;
  std::function<void()> done;
  done.swap(done_);
  if (done) done();
}

void tervolan_slices_run_all(const TervolanSlicer::Slice& slice) {
  for (;;) {
    TervolanSliceNext next = slice(g_get_monotonic_time() + kTervolanSliceTime);
    if (next == TervolanSliceNext::kDone) return;
    if (next == TervolanSliceNext::kLater) g_usleep(kTervolanSliceLater * 1000);
  }
}

TervolanSliceTransaction::TervolanSliceTransaction(TervolanServer& server)
    : slice_(server.storage().begin_job_slice()) {}

TervolanSliceTransaction::~TervolanSliceTransaction() = default;

bool TervolanSliceTransaction::commit() {
  if (!slice_) return false;
  std::unique_ptr<TervolanJobSlice> slice = std::move(slice_);
  return slice->commit();
}
