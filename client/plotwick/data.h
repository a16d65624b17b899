// The numbers a plot shows: a data column is a growable list of doubles, a dataset a named set
// of columns. Both are shared (std::shared_ptr) between the dataset, its sets and callers.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// An ordered, growable list of doubles.
class PlotwickDataColumn {
 public:
  // Number of values.
  std::size_t size() const { return values_.size(); }
  // The value at `i`; an index outside the column is refused with a critical and gives 0.
  double get(std::size_t i) const;
  // Replaces the value at `i`; an index outside the column is refused with a critical.
  void set(std::size_t i, double v);
  // Appends `v`.
  void append(double v) { values_.push_back(v); }
  // Removes the value at `i`; false (and a critical) when `i` is outside the column.
  bool remove_at(std::size_t i);
  // Removes every value.
  void clear() { values_.clear(); }
  // The values in order, without copying (for drawing).
  const std::vector<double>& values() const { return values_; }

  // Appends zeros until the column holds `n` values; never shrinks.
  void request_size(std::size_t n);
  // A snapshot copy of the values.
  std::vector<double> get_array() const { return values_; }
  // Every value becomes `v`.
  void set_all(double v);
  // Every value becomes 0.
  void set_zero() { set_all(0.0); }
  // Multiplies every value by `k`.
  void scale(double k);
  // Adds `d` to every value.
  void shift(double d);
  // Smallest and largest value; false with both 0 for an empty column. NaN after the first
  // position is never picked.
  bool get_minmax(double& min, double& max) const;

 private:
  std::vector<double> values_;
};

// A new empty column.
std::shared_ptr<PlotwickDataColumn> plotwick_data_column_new();

// Columns by exact, case-sensitive name, with an optional dataset name.
class PlotwickDataset {
 public:
  explicit PlotwickDataset(const char* name)
      : name_(name ? std::optional<std::string>(name) : std::nullopt) {}

  // The dataset's name; nullopt when it has none.
  const std::optional<std::string>& name() const { return name_; }
  // Stores a new empty column under `cname`, replacing any column of that name, and returns it.
  std::shared_ptr<PlotwickDataColumn> add_column(const std::string& cname);
  // The column named `cname`, or null.
  std::shared_ptr<PlotwickDataColumn> get_column(const std::string& cname) const;
  // The column named `cname`, created when missing.
  std::shared_ptr<PlotwickDataColumn> get_or_add_column(const std::string& cname);
  // Appends `v` to the named column; false when there is no such column.
  bool add_value(const std::string& cname, double v);
  // Appends `values` to the named column; false when there is no such column.
  bool add_array(const std::string& cname, std::span<const double> values);
  // Replaces the named column's values by `values`; false when there is no such column.
  bool set_array(const std::string& cname, std::span<const double> values);

 private:
  std::optional<std::string> name_;
  std::map<std::string, std::shared_ptr<PlotwickDataColumn>, std::less<>> columns_;
};

// A new dataset without columns; `name` may be null.
std::shared_ptr<PlotwickDataset> plotwick_dataset_new(const char* name);
