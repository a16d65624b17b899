// The core under test without a network or a desktop: settings in memory (the real schema), the
// scripted network and a listener that records every event.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/core/application.h"
#include "client/core/history.h"
#include "client/core/testing/http_fake.h"

// Runs the main loop until `done` holds or `seconds` passed; whether it holds.
bool tervolan_test_run_until(const std::function<bool()>& done, double seconds);

// Settings in memory with the program's schema (from the build's bin folder); nullptr when the
// schema is not there.
GSettings* tervolan_test_memory_settings();

// Records the events; login_needed answers with `login_answer` and counts.
class RecordingListener : public TervolanCoreListener {
 public:
  void server_accepted(const std::string& address, int api) override {
    events.push_back("accepted " + address + " " + std::to_string(api));
  }
  void server_lost() override { events.push_back("lost"); }
  void scan_finished(bool found) override { events.push_back(found ? "scan found" : "scan none"); }
  void devices_changed(const std::vector<TervolanDeviceEntry>& list, int selected) override {
    devices = list;
    this->selected = selected;
    ++lists;
  }
  void current_data(int device, const TervolanCurrentData& data) override {
    events.push_back("data " + std::to_string(device));
    temperature = data.temperature;
  }
  void current_battery(int device, const TervolanCurrentBattery&) override {
    events.push_back("battery " + std::to_string(device));
  }
  void history_changed(int device, const TervolanHistory& h) override {
    events.push_back("history " + std::to_string(device));
    history = h;
  }
  bool login_needed() override {
    ++logins;
    if (on_login) on_login();
    return login_answer;
  }
  void warning(const std::string& text) override { warnings.push_back(text); }

  std::vector<std::string> events, warnings;
  std::vector<TervolanDeviceEntry> devices;
  int selected = -1, lists = 0, logins = 0;
  double temperature = 0;
  TervolanHistory history;
  bool login_answer = false;
  std::function<void()> on_login;
};

class CoreTest : public testing::Test {
 protected:
  CoreTest();
  ~CoreTest() override;

  // Runs the main loop until `done` holds or `seconds` passed; whether it holds.
  bool run_until(const std::function<bool()>& done, double seconds = 10);
  // Accepts 127.0.0.1 (API version `api`) without a test.
  void connect(int api = 3);
  // A setting's text.
  std::string text_setting(const char* key);

  TervolanHttpFake* http = nullptr;  // owned by app
  RecordingListener listener;
  std::unique_ptr<TervolanApplication> app;
};
