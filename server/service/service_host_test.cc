#include "server/service/service_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A service control manager as the tests play it: the dispatcher starts ServiceMain on a thread
// of its own and returns once the service reported stopped (or its entry point gave up without
// registering); the test sends controls the way the manager does.
class SimulatedManager : public ServiceControlManager {
 public:
  bool started_by_manager = true;
  bool refuse_registration = false;

  ~SimulatedManager() override { join_service(); }

  // Waits until the service thread has left ServiceMain.
  void join_service() {
    if (service_thread_.joinable()) service_thread_.join();
  }

  bool start_dispatcher(const char* name, ServiceMainFunction service_main) override {
    if (!started_by_manager) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    dispatched_name_ = name;
    service_thread_ = std::thread([this, service_main] {
      service_main(0, nullptr);
      std::lock_guard<std::mutex> guard(mutex_);
      main_returned_ = true;
      changed_.notify_all();
    });
    changed_.wait(lock, [this] { return stopped() || (main_returned_ && !handler_); });
    return true;
  }

  ServiceStatusHandle register_handler(const char* name, ServiceControlFunction handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    registered_name_ = name;
    if (refuse_registration) return 0;
    handler_ = handler;
    return kHandle;
  }

  bool set_status(ServiceStatusHandle handle, const TervolanServiceStatus& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(handle, kHandle);
    reports_.push_back(status);
    changed_.notify_all();
    return true;
  }

  // Sends a control to the registered handler, as the manager does on the dispatcher's thread.
  void send(unsigned long control) {
    ServiceControlFunction handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler = handler_;
    }
    ASSERT_NE(handler, nullptr);
    handler(control);
  }
  // Waits until `count` reports have arrived.
  bool wait_reports(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return reports_.size() >= count; });
  }
  std::vector<TervolanServiceStatus> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::string dispatched_name() const { return dispatched_name_; }
  std::string registered_name() const { return registered_name_; }

 private:
  static constexpr ServiceStatusHandle kHandle = 42;
  bool stopped() const {
    return !reports_.empty() && reports_.back().current_state == kServiceStopped;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread service_thread_;
  std::vector<TervolanServiceStatus> reports_;
  ServiceControlFunction handler_ = nullptr;
  bool main_returned_ = false;
  std::string dispatched_name_, registered_name_;
};

// The main loop stand-in: records its thread and runs until the process "ends".
struct FakeLoop {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool running = false;
  static inline bool process_ended = false;
  static inline std::thread::id thread;

  static void run() {
    std::unique_lock<std::mutex> lock(mutex);
    running = true;
    thread = std::this_thread::get_id();
    changed.notify_all();
    changed.wait(lock, [] { return process_ended; });
  }
  static void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    running = process_ended = false;
    thread = {};
  }
  static void end_process() {
    std::lock_guard<std::mutex> lock(mutex);
    process_ended = true;
    changed.notify_all();
  }
};

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeLoop::reset();
    tervolan_service_set_manager(&manager_);
    tervolan_service_set_main_loop(FakeLoop::run);
  }
  void TearDown() override {
    FakeLoop::end_process();
    if (main_.joinable()) main_.join();
    // The service thread may not have reached the main loop yet; it must find the stand-in there,
    // so the hooks are reset only once it has finished.
    manager_.join_service();
    tervolan_service_set_manager(nullptr);
    tervolan_service_set_main_loop(nullptr);
  }
  // Runs run_service on a "main thread" of the process.
  void start() {
    main_ = std::thread([this] { result_ = run_service(); });
  }
  bool main_returned_within(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done_) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done_;
  }

  SimulatedManager manager_;
  std::thread main_;
  std::atomic<int> result_{-1};
  std::atomic<bool> done_{false};
};

TEST_F(ServiceHostTest, StopAndShutdownReportStoppedAndEndTheDispatcher) {
  for (unsigned long control : {kServiceControlStop, kServiceControlShutdown}) {
    SCOPED_TRACE(control);
    SimulatedManager manager;
    tervolan_service_set_manager(&manager);
    FakeLoop::reset();
    std::atomic<int> result{-1};
    std::thread main([&] { result = run_service(); });
    ASSERT_TRUE(manager.wait_reports(1));
    TervolanServiceStatus running = manager.reports()[0];
    EXPECT_EQ(running.service_type, kServiceWin32OwnProcess);
    EXPECT_EQ(running.current_state, kServiceRunning);
    EXPECT_EQ(running.controls_accepted, 5u);
    EXPECT_EQ(running.check_point + running.wait_hint, 0u);
    EXPECT_EQ(manager.dispatched_name(), "TervolanService");
    EXPECT_EQ(manager.registered_name(), "TervolanService");
    {
      std::unique_lock<std::mutex> lock(FakeLoop::mutex);
      ASSERT_TRUE(FakeLoop::changed.wait_for(lock, 5s, [] { return FakeLoop::running; }));
      EXPECT_NE(FakeLoop::thread, std::this_thread::get_id());
    }

    manager.send(control);
    main.join();  // the dispatcher returns on the main thread
    EXPECT_EQ(result, 1);
    std::vector<TervolanServiceStatus> reports = manager.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].current_state, kServiceStopped);
    EXPECT_EQ(reports[1].win32_exit_code, kServiceNoError);
    EXPECT_EQ(tervolan_service_status().current_state, kServiceStopped);
    // The process ends here, taking the service thread with it.
    FakeLoop::end_process();
  }
}

TEST_F(ServiceHostTest, InterrogateReportsTheStateWithoutChangingIt) {
  start();
  ASSERT_TRUE(manager_.wait_reports(1));
  manager_.send(kServiceControlInterrogate);
  ASSERT_TRUE(manager_.wait_reports(2));
  EXPECT_EQ(manager_.reports()[1].current_state, kServiceRunning);
  EXPECT_EQ(tervolan_service_status().current_state, kServiceRunning);
  manager_.send(kServiceControlStop);
  main_.join();
  EXPECT_EQ(manager_.reports().back().current_state, kServiceStopped);
}

TEST_F(ServiceHostTest, RegistrationFailureNeverReportsOrRuns) {
  manager_.refuse_registration = true;
  start();
  main_.join();
  EXPECT_TRUE(manager_.reports().empty());
  EXPECT_FALSE(FakeLoop::running);
  EXPECT_EQ(tervolan_service_status().current_state, kServiceStartPending);
}

TEST_F(ServiceHostTest, StartedOutsideTheManagerReturnsAtOnce) {
  manager_.started_by_manager = false;
  start();
  main_.join();
  EXPECT_EQ(result_, 0);
  EXPECT_TRUE(manager_.reports().empty());
  EXPECT_FALSE(FakeLoop::running);
}

TEST(ServiceHost, ThisBuildIsNotWindows) {
  // Elsewhere the server runs its main loop itself; without a manager the dispatcher fails.
  EXPECT_FALSE(is_windows());
  EXPECT_EQ(run_service(), 0);
}

}  // namespace
