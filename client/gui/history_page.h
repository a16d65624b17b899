// The History page of the main window's notebook: a plotwick plot of the selected device's recent
// temperature, pressure and humidity, with a row of controls below it that picks the quantities
// shown, the time span and whether the x axis shows clock time or the readings' age. A view: the
// owner hands it each History the core reports and asks the core for a new one when the span
// changes; the page itself sends nothing and parses nothing.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/label.h>

#include <memory>
#include <optional>

#include "client/core/history.h"
#include "client/plotwick/canvas.h"
#include "client/plotwick/plot.h"

// The page: the canvas above, the control row below.
class TervolanHistoryPage : public Gtk::Box {
 public:
  TervolanHistoryPage();

  // Gtk::Widget::show() stays reachable beside show(history).
  using Gtk::Box::show;

  // Plots `history` over the current span and mode: a new dataset for the three sets, the x axis
  // of tervolan_history_axis, then redraw_plot(). The page keeps a copy for the "Show age" toggle.
  void show(const TervolanHistory& history);
  // Hides the sets whose toggle is off, fits y to the visible sets and queues a draw.
  void redraw_plot();
  // The time span in seconds: the active id of the span selector.
  int span() const;
  // True when the x axis shows the readings' age instead of their clock time.
  bool show_age() const;
  // Emitted with the new span when the span selector changes; the owner fetches the History again.
  sigc::signal<void(int)>& signal_span_changed() { return span_changed_; }

  // "Temperature": shows the temperature curve.
  Gtk::CheckButton& temperature_toggle() { return temperature_toggle_; }
  // "Pressure": shows the pressure curve.
  Gtk::CheckButton& pressure_toggle() { return pressure_toggle_; }
  // "Humidity": shows the humidity curve.
  Gtk::CheckButton& humidity_toggle() { return humidity_toggle_; }
  // The span selector: ids "3600", "86400" and "604800".
  Gtk::ComboBoxText& time_span_combo() { return time_span_combo_; }
  // The label "Time span:" of the selector.
  Gtk::Label& time_span_label() { return time_span_label_; }
  // "Show age": the x axis shows the age of the readings.
  Gtk::CheckButton& show_age_button() { return show_age_button_; }
  // The drawing area.
  PlotwickCanvas& history_canvas() { return *history_canvas_; }
  // The plot drawn on the canvas.
  const std::shared_ptr<PlotwickPlot>& plot() const { return plot_; }
  // The one frame; its view follows the canvas size.
  PlotwickFrame& frame() { return *frame_; }
  // The one graph.
  PlotwickGraph& history_graph() { return *history_graph_; }
  // The temperature curve (column "T", red).
  PlotwickSet& temperature_set() { return *temperature_set_; }
  // The pressure curve (column "P", kilopascal, green).
  PlotwickSet& pressure_set() { return *pressure_set_; }
  // The humidity curve (column "H", blue).
  PlotwickSet& humidity_set() { return *humidity_set_; }
  // The x axis grid: its spacing and label format follow the span and mode.
  PlotwickAxisGrid& x_axis_grid() { return *x_axis_grid_; }
  // The x axis title ("Time", "Date" or "Age (<unit>)").
  PlotwickText& x_axis_title() { return *x_axis_title_; }

 private:
  void build_plot();
  void build_controls();
  // Fits the frame to the canvas: a margin of a tenth of the shorter side all round.
  void on_history_canvas_before_draw(int width, int height);
  void on_toggle_toggled();
  void on_time_span_combo_changed();
  void on_show_age_button_toggled();
  std::shared_ptr<PlotwickSet> add_set(const char* y_column, int color, const char* legend);

  PlotwickCanvas* history_canvas_;  // owned by the page (managed)
  std::shared_ptr<PlotwickPlot> plot_;
  std::shared_ptr<PlotwickFrame> frame_;
  std::shared_ptr<PlotwickGraph> history_graph_;
  std::shared_ptr<PlotwickAxisGrid> x_axis_grid_;
  std::shared_ptr<PlotwickText> x_axis_title_;
  std::shared_ptr<PlotwickSet> temperature_set_, pressure_set_, humidity_set_;

  Gtk::Box control_row_{Gtk::ORIENTATION_HORIZONTAL, 5};
  Gtk::CheckButton temperature_toggle_{"Temperature"};
  Gtk::CheckButton pressure_toggle_{"Pressure"};
  Gtk::CheckButton humidity_toggle_{"Humidity"};
  Gtk::ComboBoxText time_span_combo_;
  Gtk::Label time_span_label_{"Time span:"};
  Gtk::CheckButton show_age_button_{"Show age"};

  // The last History shown, so that "Show age" can redraw without a new request.
  std::optional<TervolanHistory> last_history_;
  sigc::signal<void(int)> span_changed_;
};
