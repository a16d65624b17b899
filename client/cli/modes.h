// The command-line modes: one function per mode, each reading top to bottom (find the server,
// fetch the list, find the device, act) and returning the exit status. They wait for the core's
// operations by running the main loop until each one has answered.
#pragma once

#include "client/cli/options.h"
#include "client/core/application.h"

// --info: the server block and the device list; with --device that device's configuration.
int tervolan_cli_info(TervolanApplication& app, const TervolanCliOptions& options);
// --save, --battery, --logs: one export file.
int tervolan_cli_export(TervolanApplication& app, const TervolanCliOptions& options);
// --name, --description, --measure, --update, --rescan: one device change.
int tervolan_cli_config(TervolanApplication& app, const TervolanCliOptions& options);
// --delete: removes a device.
int tervolan_cli_delete(TervolanApplication& app, const TervolanCliOptions& options);

// --usb-list: the serial ports with their transport, the stored one marked.
int tervolan_cli_usb_list(TervolanApplication& app, const TervolanCliOptions& options);
// --usb-setup: the WiFi setup sent to the sensor on the stored or --usb-port port, with a new
// sensor login from the server (the person's own with --usb-own-login), then what the sensor
// prints for kTervolanUsbSetupShowMs; 0 only when every line went out. Without a stored login
// nothing is sent.
int tervolan_cli_usb_setup(TervolanApplication& app, const TervolanCliOptions& options);
inline constexpr guint kTervolanUsbSetupShowMs = 3000;

// Runs the mode the options chose.
int tervolan_cli_run_mode(TervolanApplication& app, const TervolanCliOptions& options);
