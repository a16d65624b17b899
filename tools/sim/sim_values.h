// Plausible sensor values: temperature, pressure and humidity that wander slowly around a
// centre, and a battery that drains with every report.
#pragma once

#include <random>
#include <string>

// A bounded random walk pulled gently back towards its centre, rounded to `decimals` places.
class SimDrift {
 public:
  SimDrift(double centre, double step, double min, double max, int decimals);
  // The next value; `rng` supplies the randomness.
  double next(std::mt19937& rng);
  double value() const { return value_; }

 private:
  double centre_, step_, min_, max_, value_;
  int decimals_;
};

// One measurement.
struct SimReadings {
  double temperature;  // °C
  double pressure;     // Pa
  double humidity;     // %
};

// One battery report.
struct SimBattery {
  double voltage;  // mV
  double percent;
  bool alert;  // the device's own low-battery flag
};

// The sensors of one device: each device gets its own climate and battery from `seed`.
class SimSensor {
 public:
  explicit SimSensor(unsigned seed);
  SimReadings measure();
  SimBattery battery();

 private:
  std::mt19937 rng_;
  SimDrift temperature_, pressure_, humidity_;
  double percent_;
};

// Shortest text that reads back as `value` exactly.
std::string sim_number(double value);
// The body of POST /api/data for one measurement `age` seconds old.
std::string sim_data_body(const std::string& mac, long long age, const SimReadings& readings);
