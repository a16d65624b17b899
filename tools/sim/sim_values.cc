#include "tools/sim/sim_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

double pick(std::mt19937& rng, double low, double high) {
  return std::uniform_real_distribution<double>(low, high)(rng);
}

// Rounded to `decimals` places; dividing by the power of ten gives the double nearest to the
// decimal text, so it prints as a sensor would send it ("101325.2", not "101325.20000000001").
double round_to(double value, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

}  // namespace

SimDrift::SimDrift(double centre, double step, double min, double max, int decimals)
    : centre_(centre), step_(step), min_(min), max_(max), value_(centre), decimals_(decimals) {}

double SimDrift::next(std::mt19937& rng) {
  double pull = (centre_ - value_) * 0.02;
  value_ = std::clamp(value_ + pull + pick(rng, -step_, step_), min_, max_);
  return round_to(value_, decimals_);
}

SimSensor::SimSensor(unsigned seed)
    : rng_(seed),
      temperature_(pick(rng_, 17, 25), 0.05, -20, 45, 2),
      pressure_(pick(rng_, 99500, 102500), 3, 95000, 105000, 1),
      humidity_(pick(rng_, 35, 60), 0.2, 5, 95, 1),
      percent_(pick(rng_, 60, 100)) {}

SimReadings SimSensor::measure() {
  return {temperature_.next(rng_), pressure_.next(rng_), humidity_.next(rng_)};
}

SimBattery SimSensor::battery() {
  percent_ = std::max(0.0, percent_ - pick(rng_, 0, 0.05));
  double percent = std::round(percent_);
  // A single Li-ion cell: about 3.3 V empty, 4.2 V full.
  double voltage = std::round(3300 + 9 * percent + pick(rng_, -5, 5));
  return {voltage, percent, percent < 10};
}

std::string sim_number(double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

std::string sim_data_body(const std::string& mac, long long age, const SimReadings& readings) {
  return "{\"mac\":\"" + mac + "\",\"age\":" + std::to_string(age) +
         ",\"T\":" + sim_number(readings.temperature) + ",\"P\":" + sim_number(readings.pressure) +
         ",\"H\":" + sim_number(readings.humidity) + "}";
}
