// The Windows service host: connects the process to the service control manager as
// "TervolanService", reports the service states and runs the main loop on the service's thread.
//
// The host is written against ServiceControlManager, the three calls it needs from the manager;
// the Windows build talks to the real one, tests drive a simulated one. Elsewhere the program runs
// as an ordinary process (see is_windows) and a systemd unit takes the manager's place.
#pragma once

#include <cstdint>

// The service status record, laid out as the manager's SERVICE_STATUS.
struct TervolanServiceStatus {
  unsigned long service_type = 0;
  unsigned long current_state = 0;
  unsigned long controls_accepted = 0;
  unsigned long win32_exit_code = 0;
  unsigned long service_specific_exit_code = 0;
  unsigned long check_point = 0;
  unsigned long wait_hint = 0;
};

// The manager's values for the fields and controls the host uses.
inline constexpr unsigned long kServiceWin32OwnProcess = 0x10;
inline constexpr unsigned long kServiceStopped = 1;
inline constexpr unsigned long kServiceStartPending = 2;
inline constexpr unsigned long kServiceRunning = 4;
inline constexpr unsigned long kServiceAcceptStop = 1;
inline constexpr unsigned long kServiceAcceptShutdown = 4;
inline constexpr unsigned long kServiceControlStop = 1;
inline constexpr unsigned long kServiceControlInterrogate = 4;
inline constexpr unsigned long kServiceControlShutdown = 5;
inline constexpr unsigned long kServiceNoError = 0;

inline constexpr const char* kTervolanServiceName = "TervolanService";

using ServiceMainFunction = void (*)(unsigned long argc, char** argv);
using ServiceControlFunction = void (*)(unsigned long control);
using ServiceStatusHandle = std::uintptr_t;

// The service control manager as the host sees it.
class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;
  // Runs `service_main` for the service `name` on a thread of the manager's and blocks until the
  // service has stopped. False at once when the process was not started by the manager.
  virtual bool start_dispatcher(const char* name, ServiceMainFunction service_main) = 0;
  // Registers the control handler of `name`; the status handle, or 0 on failure.
  virtual ServiceStatusHandle register_handler(const char* name,
                                               ServiceControlFunction handler) = 0;
  // Reports `status` to the manager.
  virtual bool set_status(ServiceStatusHandle handle, const TervolanServiceStatus& status) = 0;
};

// Whether this build runs on Windows, where the server is a service unless `console` is set.
bool is_windows();
// Hands the process to the manager's dispatcher; its result (nonzero when it ran the service).
int run_service();
// The service's entry point: registers ControlHandler, reports running and runs the main loop.
void ServiceMain(unsigned long argc, char** argv);
// Stop and shutdown report the service stopped; every control reports the current state.
void ControlHandler(unsigned long control);

// A copy of the process-wide status record.
TervolanServiceStatus tervolan_service_status();
// Replaces the manager (null: the system's) and the function the service thread runs (null:
// tervolan_main_loop). For tests.
void tervolan_service_set_manager(ServiceControlManager* manager);
void tervolan_service_set_main_loop(void (*main_loop)());
