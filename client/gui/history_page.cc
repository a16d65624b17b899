#include "client/gui/history_page.h"

#include <atkmm/object.h>
#include <glib.h>

#include <string>

namespace {

// The span selector's entries: id (seconds) and text.
constexpr struct {
  const char* id;
  const char* text;
} kSpans[] = {{"3600", "One hour"}, {"86400", "One day"}, {"604800", "One week"}};

}  // namespace

TervolanHistoryPage::TervolanHistoryPage()
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 5), history_canvas_(plotwick_canvas_new()) {
  build_plot();
  pack_start(*history_canvas_, true, true, 0);
  build_controls();
  pack_end(control_row_, false, false, 0);
  show_all_children();
}

std::shared_ptr<PlotwickSet> TervolanHistoryPage::add_set(const char* y_column, int color,
                                                          const char* legend) {
  auto set = plotwick_xy_set_new("age", y_column, color, 1.5, legend);
  history_graph_->add_set(set, false, false);
  return set;
}

void TervolanHistoryPage::build_plot() {
  plot_ = plotwick_plot_new();
  history_canvas_->set_plot(plot_);
  int red = plot_->add_color(plotwick_color_init("red", 1, 0, 0));
  int green = plot_->add_color(plotwick_color_init("green", 0, 0.7, 0));
  int blue = plot_->add_color(plotwick_color_init("blue", 0, 0, 1.0));

  frame_ = plotwick_frame_new();
  frame_->legend->char_size = 1.25;
  frame_->legend->set_alpha(0.75);
  plot_->add_frame(frame_);
  history_canvas_->signal_before_draw().connect(
      sigc::mem_fun(*this, &TervolanHistoryPage::on_history_canvas_before_draw));

  history_graph_ = plotwick_graph_new();
  frame_->add_graph(history_graph_);

  x_axis_grid_ = plotwick_axis_grid_new(PLOTWICK_AXIS_GRID_TYPE_X);
  history_graph_->add_axis_grid(x_axis_grid_);
  auto y_axis_grid = plotwick_axis_grid_new(PLOTWICK_AXIS_GRID_TYPE_Y);
  history_graph_->add_axis_grid(y_axis_grid);

  auto x_axis = plotwick_axis_new(PLOTWICK_AXIS_PLACEMENT_NORMAL);
  x_axis->draw_line = false;
  x_axis_title_ = plotwick_text_new("");
  x_axis_title_->size = 1.25;
  x_axis_title_->anchor = {0.5, 0};
  x_axis_title_->placement.offset = {0, -0.01};
  x_axis_title_->halign = PLOTWICK_HALIGN_CENTER;
  x_axis_title_->valign = PLOTWICK_VALIGN_TOP;
  x_axis->add_annotation(x_axis_title_);
  x_axis_grid_->add_axis(x_axis);

  auto y_axis = plotwick_axis_new(PLOTWICK_AXIS_PLACEMENT_NORMAL);
  y_axis->draw_line = false;
  y_axis_grid->add_axis(y_axis);

  temperature_set_ = add_set("T", red, "Temperature (°C)");
  pressure_set_ = add_set("P", green, "Pressure (kPa)");
  humidity_set_ = add_set("H", blue, "Humidity (%)");

  // A picture has no text of its own; name it for screen readers.
  history_canvas_->get_accessible()->set_name("History plot");
}

void TervolanHistoryPage::build_controls() {
  temperature_toggle_.set_active(true);
  pressure_toggle_.set_active(false);
  humidity_toggle_.set_active(true);
  for (Gtk::CheckButton* toggle : {&temperature_toggle_, &pressure_toggle_, &humidity_toggle_}) {
    control_row_.pack_start(*toggle, false, true, 0);
    toggle->signal_toggled().connect(sigc::mem_fun(*this, &TervolanHistoryPage::on_toggle_toggled));
  }

  for (const auto& s : kSpans) time_span_combo_.append(s.id, s.text);
  time_span_combo_.set_active_id("3600");
  time_span_label_.set_mnemonic_widget(time_span_combo_);
  // ATK would name the selector after its active entry; the label says what it selects.
  time_span_combo_.get_accessible()->set_name("Time span");
  // Packed from the end, so that the row reads "Show age", "Time span:", selector.
  control_row_.pack_end(time_span_combo_, false, true, 0);
  control_row_.pack_end(time_span_label_, false, true, 0);
  control_row_.pack_end(show_age_button_, false, true, 0);
  time_span_combo_.signal_changed().connect(
      sigc::mem_fun(*this, &TervolanHistoryPage::on_time_span_combo_changed));
  show_age_button_.signal_toggled().connect(
      sigc::mem_fun(*this, &TervolanHistoryPage::on_show_age_button_toggled));
}

int TervolanHistoryPage::span() const {
  // The ids are our own decimal texts; a selector without an active entry counts as no span.
  Glib::ustring id = time_span_combo_.get_active_id();
  return id.empty() ? 0 : static_cast<int>(g_ascii_strtoll(id.c_str(), nullptr, 10));
}

bool TervolanHistoryPage::show_age() const {
  return show_age_button_.get_active();
}

void TervolanHistoryPage::show(const TervolanHistory& history) {
  // Copy first: `history` may be the page's own last History (the "Show age" redraw).
  if (!last_history_ || &history != &*last_history_) last_history_ = history;
  const TervolanHistory& h = *last_history_;
  TervolanHistoryAxis axis = tervolan_history_axis(span(), show_age(), h.timestamp);

  auto dset = plotwick_dataset_new(nullptr);
  std::vector<double> x(h.age.size());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = h.age[i] * axis.scale + axis.offset;
  dset->add_column("age");
  dset->set_array("age", x);
  dset->add_column("T");
  dset->set_array("T", h.temperature);
  dset->add_column("P");
  dset->set_array("P", h.pressure_kpa);
  dset->add_column("H");
  dset->set_array("H", h.humidity);
  for (PlotwickSet* set : {temperature_set_.get(), pressure_set_.get(), humidity_set_.get()})
    set->set_dset(dset);

  // set_world refuses an empty x range (a span of 0 or less): the x range then stays.
  PlotwickWorld world = history_graph_->get_world();
  world.x1 = axis.world_min;
  world.x2 = axis.world_max;
  history_graph_->set_world(world);
  x_axis_grid_->labels.format =
      axis.datetime ? PLOTWICK_NUMBER_FORMAT_DATETIME : PLOTWICK_NUMBER_FORMAT_GENERAL;
  if (axis.datetime) x_axis_grid_->labels.time_format = axis.time_format;
  x_axis_grid_->spacing = axis.spacing;
  x_axis_title_->text = axis.title;
  redraw_plot();
}

void TervolanHistoryPage::redraw_plot() {
  temperature_set_->hidden = !temperature_toggle_.get_active();
  pressure_set_->hidden = !pressure_toggle_.get_active();
  humidity_set_->hidden = !humidity_toggle_.get_active();
  history_graph_->autoscale(false, true);
  history_canvas_->queue_draw();
}

void TervolanHistoryPage::on_history_canvas_before_draw(int width, int height) {
  // An empty area has no sensible ratio (a height of 0 would give an endless frame).
  if (width <= 0 || height <= 0) return;
  double r = static_cast<double>(width) / height;
  // set_view refuses what is not a rectangle (r <= 0.2, a very narrow area), and the frame keeps
  // its view.
  frame_->set_view(r > 1 ? PlotwickViewport{0.1, 0.1, r - 0.1, 0.9}
                         : PlotwickViewport{0.1, 0.1, 0.9, r - 0.1});
}

void TervolanHistoryPage::on_toggle_toggled() {
  redraw_plot();
}

void TervolanHistoryPage::on_time_span_combo_changed() {
  int s = span();
  if (s > 0) span_changed_.emit(s);
}

void TervolanHistoryPage::on_show_age_button_toggled() {
  // The readings are the same in either mode: only the x column and the axis change, so the last
  // History is enough and no request is needed.
  if (last_history_) show(*last_history_);
}
