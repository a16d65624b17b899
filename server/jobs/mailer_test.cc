#include "server/jobs/mailer.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

namespace {

// A job that holds the worker until the test lets it go.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  std::function<void()> job() {
    return [this] {
      entered.set_value();
      released.wait();
    };
  }
};

void wait_idle(const TervolanMailer& mailer) {
  for (int i = 0; i < 5000 && !mailer.idle(); ++i) g_usleep(1000);
}

TEST(Mailer, RunsJobsOneAtATimeInOrderOffTheCallersThread) {
  TervolanMailer mailer;
  Gate gate;
  std::vector<int> order;  // written by the worker only, read after it is idle
  std::atomic<int> running{0}, most{0};
  GThread* caller = g_thread_self();
  EXPECT_EQ(mailer.queue(1, gate.job()), TervolanMailer::Queued::kYes);
  gate.entered.get_future().wait();
  for (int id = 2; id <= 6; ++id) {
    ASSERT_EQ(mailer.queue(id,
                           [&, id] {
                             most = std::max(most.load(), ++running);
                             EXPECT_NE(g_thread_self(), caller);
                             order.push_back(id);
                             --running;
                           }),
              TervolanMailer::Queued::kYes);
  }
  // The caller was not held by the running job.
  EXPECT_FALSE(mailer.idle());
  EXPECT_TRUE(mailer.waiting(1));
  EXPECT_TRUE(mailer.waiting(6));
  gate.release.set_value();
  wait_idle(mailer);
  ASSERT_TRUE(mailer.idle());
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 5, 6}));
  EXPECT_EQ(most.load(), 1);
  EXPECT_FALSE(mailer.waiting(1));
}

TEST(Mailer, RefusesADeviceAlreadyWaitingAndAFullQueue) {
  TervolanMailer mailer(2);
  Gate gate;
  ASSERT_EQ(mailer.queue(1, gate.job()), TervolanMailer::Queued::kYes);
  gate.entered.get_future().wait();
  // Running counts as waiting: a slow relay gets one mail per device at a time.
  EXPECT_EQ(mailer.queue(1, [] {}), TervolanMailer::Queued::kAlreadyWaiting);
  EXPECT_EQ(mailer.queue(2, [] {}), TervolanMailer::Queued::kYes);
  EXPECT_EQ(mailer.queue(2, [] {}), TervolanMailer::Queued::kAlreadyWaiting);
  EXPECT_EQ(mailer.queue(3, [] {}), TervolanMailer::Queued::kYes);
  EXPECT_EQ(mailer.queue(4, [] {}), TervolanMailer::Queued::kFull);
  gate.release.set_value();
  wait_idle(mailer);
  EXPECT_EQ(mailer.queue(1, [] {}), TervolanMailer::Queued::kYes);
}

TEST(Mailer, StoppingFinishesTheRunningJobAndDropsTheRest) {
  Gate gate;
  std::atomic<bool> finished{false}, dropped_ran{false};
  auto mailer = std::make_unique<TervolanMailer>();
  mailer->queue(1, [&] {
    gate.job()();
    finished = true;
  });
  mailer->queue(2, [&] { dropped_ran = true; });
  gate.entered.get_future().wait();
  std::thread release([&] {
    g_usleep(50 * 1000);
    gate.release.set_value();
  });
  mailer.reset();  // returns once the running job is done
  EXPECT_TRUE(finished);
  EXPECT_FALSE(dropped_ran);
  release.join();
}

}  // namespace
