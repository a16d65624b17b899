/*
 * Control passes from run_service through the manager's dispatcher to ServiceMain, which fills the
 * shared status record, registers ControlHandler, reports running and stays in the main loop.
 * Controls rewrite the same record from another thread, so both sides hold g_status_mutex while
 * they change and report it. The manager and main loop hooks are read without that lock, so they
 * must be set before run_service is called.
 */
#include "server/service/service_host.h"

#include <glib.h>

#include <mutex>

#include "server/core/server.h"

#ifdef G_OS_WIN32
#include <windows.h>
#endif

namespace {

#ifdef G_OS_WIN32

// The real manager. Its callbacks have the manager's calling convention, so they forward to the
// host's functions.
class WindowsServiceManager : public ServiceControlManager {
 public:
  bool start_dispatcher(const char* name, ServiceMainFunction service_main) override {
    // The manager's callback carries no context pointer, so the target sits in a static, set
    // before the dispatcher can call main_entry.
    service_main_ = service_main;
    // The entry of nulls marks the end of the table.
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>(name), &WindowsServiceManager::main_entry},
                                    {nullptr, nullptr}};
    return StartServiceCtrlDispatcherA(table) != 0;
  }
  ServiceStatusHandle register_handler(const char* name, ServiceControlFunction handler) override {
    // Stored before registering, because a control may arrive as soon as the handler is known.
    handler_ = handler;
    // A failed registration gives a null handle, which becomes the 0 that ServiceMain tests for.
    return reinterpret_cast<ServiceStatusHandle>(
        RegisterServiceCtrlHandlerA(name, &WindowsServiceManager::control_entry));
  }
  bool set_status(ServiceStatusHandle handle, const TervolanServiceStatus& status) override {
    SERVICE_STATUS record{};
    record.dwServiceType = status.service_type;
    record.dwCurrentState = status.current_state;
    record.dwControlsAccepted = status.controls_accepted;
    record.dwWin32ExitCode = status.win32_exit_code;
    record.dwServiceSpecificExitCode = status.service_specific_exit_code;
    record.dwCheckPoint = status.check_point;
    record.dwWaitHint = status.wait_hint;
    return SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &record) != 0;
  }

 private:
  static VOID WINAPI main_entry(DWORD argc, LPSTR* argv) { service_main_(argc, argv); }
  static VOID WINAPI control_entry(DWORD control) { handler_(control); }

  static inline ServiceMainFunction service_main_ = nullptr;
  static inline ServiceControlFunction handler_ = nullptr;
};

#else

// Without a service control manager the dispatcher fails at once, as it does on Windows for a
// process started from a console.
class NoServiceManager : public ServiceControlManager {
 public:
  bool start_dispatcher(const char*, ServiceMainFunction) override { return false; }
  ServiceStatusHandle register_handler(const char*, ServiceControlFunction) override { return 0; }
  bool set_status(ServiceStatusHandle, const TervolanServiceStatus&) override { return false; }
};

#endif

ServiceControlManager& system_manager() {
#ifdef G_OS_WIN32
  static WindowsServiceManager manager;
#else
  static NoServiceManager manager;
#endif
  return manager;
}

ServiceControlManager* g_manager = nullptr;
void (*g_main_loop)() = nullptr;

// The record is written by the service thread (start) and the dispatcher's thread (controls).
std::mutex g_status_mutex;
TervolanServiceStatus g_status;
ServiceStatusHandle g_status_handle = 0;

ServiceControlManager& manager() {
  return g_manager ? *g_manager : system_manager();
}

// The caller holds g_status_mutex; it is not recursive, so locking it again here would deadlock.
void report_locked() {
  manager().set_status(g_status_handle, g_status);
}

}  // namespace

bool is_windows() {
#ifdef G_OS_WIN32
  return true;
#else
  return false;
#endif
}

int run_service() {
  return manager().start_dispatcher(kTervolanServiceName, ServiceMain) ? 1 : 0;
}

void ServiceMain(unsigned long, char**) {
  {
    // The lock covers start-up only: held into the main loop, it would block ControlHandler for
    // the life of the service.
    std::lock_guard<std::mutex> lock(g_status_mutex);
    g_status = TervolanServiceStatus{};
    g_status.service_type = kServiceWin32OwnProcess;
    g_status.current_state = kServiceStartPending;
    // 1 | 4 = 5: stop and shutdown are both accepted.
    g_status.controls_accepted = kServiceAcceptStop | kServiceAcceptShutdown;
    // Registered under the lock, so an early control waits until running is reported; otherwise
    // running could overwrite a stop.
    g_status_handle = manager().register_handler(kTervolanServiceName, ControlHandler);
    if (g_status_handle == 0) return;  // never reports running
    g_status.current_state = kServiceRunning;
    report_locked();
  }
  // Runs for the life of the service; the process ends once the dispatcher has returned.
  (g_main_loop ? g_main_loop : tervolan_main_loop)();
}

// Interrogate (4) skips the branch and reports the record as it stands, while stop (1) and
// shutdown (5) first set the state to stopped. The main loop is not told.
void ControlHandler(unsigned long control) {
  std::lock_guard<std::mutex> lock(g_status_mutex);
  if (control == kServiceControlStop || control == kServiceControlShutdown) {
    g_status.win32_exit_code = kServiceNoError;
    g_status.current_state = kServiceStopped;
  }
  report_locked();
}

TervolanServiceStatus tervolan_service_status() {
  std::lock_guard<std::mutex> lock(g_status_mutex);
  return g_status;
}

void tervolan_service_set_manager(ServiceControlManager* manager) {
  g_manager = manager;
}

void tervolan_service_set_main_loop(void (*main_loop)()) {
  g_main_loop = main_loop;
}
