#include "client/gui/history_page.h"

#include <atkmm/object.h>
#include <atkmm/relation.h>
#include <atkmm/relationset.h>
#include <cairo.h>
#include <gdk/gdk.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <gtkmm/offscreenwindow.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr gint64 kTimestamp = 1700000000;

// Readings every `step` seconds over `span` seconds before `timestamp`, oldest first as the
// server sends them. Temperature stays within 17..25 °C and humidity within 50..70 %, so the
// y range tells which sets it was fitted to; pressure is about 101 kPa.
TervolanHistory make_history(int span, gint64 timestamp = kTimestamp, int step = 10) {
  TervolanHistory h;
  h.timestamp = timestamp;
  for (int age = span; age >= 0; age -= step) {
    double day = 2 * G_PI * static_cast<double>(timestamp - age) / 86400;
    h.age.push_back(age);
    h.temperature.push_back(21 + 4 * std::sin(day));
    h.pressure_kpa.push_back(101.3 + 0.5 * std::cos(day / 3));
    h.humidity.push_back(60 - 10 * std::sin(day));
  }
  return h;
}

class HistoryPageTest : public testing::Test {
 protected:
  HistoryPageTest() {
    page.signal_span_changed().connect([this](int s) { spans.push_back(s); });
  }

  // Draws the page's canvas once into a width x height image, as GTK would.
  void draw(int width, int height) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    page.history_canvas().render(cr, width, height);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }

  TervolanHistoryPage page;
  std::vector<int> spans;  // every span_changed emission
};

TEST_F(HistoryPageTest, StartState) {
  EXPECT_EQ(page.get_orientation(), Gtk::ORIENTATION_VERTICAL);
  EXPECT_EQ(page.get_spacing(), 5);
  EXPECT_TRUE(page.temperature_toggle().get_active());
  EXPECT_FALSE(page.pressure_toggle().get_active());
  EXPECT_TRUE(page.humidity_toggle().get_active());
  EXPECT_FALSE(page.show_age_button().get_active());
  EXPECT_FALSE(page.show_age());
  EXPECT_EQ(page.time_span_combo().get_active_id(), "3600");
  EXPECT_EQ(page.time_span_combo().get_active_text(), "One hour");
  EXPECT_EQ(page.span(), 3600);
  EXPECT_EQ(page.time_span_label().get_text(), "Time span:");

  // The canvas above, the controls below; the row reads toggles ... "Show age", label, selector.
  std::vector<Gtk::Widget*> children = page.get_children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0], &page.history_canvas());
  Gtk::Container* row = page.temperature_toggle().get_parent();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(children[1], row);
  std::vector<Gtk::Widget*> in_order = {&page.temperature_toggle(), &page.pressure_toggle(),
                                        &page.humidity_toggle(),    &page.show_age_button(),
                                        &page.time_span_label(),    &page.time_span_combo()};
  Gtk::OffscreenWindow window;
  window.add(page);
  window.show_all();
  while (gtk_events_pending()) gtk_main_iteration();
  for (std::size_t i = 1; i < in_order.size(); ++i) {
    EXPECT_LT(in_order[i - 1]->get_allocation().get_x(), in_order[i]->get_allocation().get_x())
        << "widget " << i << " is out of order";
  }
  window.remove();

  // Each input is named by its text; the selector by its label.
  EXPECT_EQ(page.temperature_toggle().get_accessible()->get_name(), "Temperature");
  EXPECT_EQ(page.pressure_toggle().get_accessible()->get_name(), "Pressure");
  EXPECT_EQ(page.humidity_toggle().get_accessible()->get_name(), "Humidity");
  EXPECT_EQ(page.show_age_button().get_accessible()->get_name(), "Show age");
  // ATK names a selector after its active entry: the page names it after its label instead,
  // and the label points at it too.
  EXPECT_EQ(page.time_span_combo().get_accessible()->get_name(), "Time span");
  Glib::RefPtr<Atk::RelationSet> relations =
      page.time_span_combo().get_accessible()->get_relation_set();
  Glib::RefPtr<Atk::Relation> labelled_by = relations->get_relation(Atk::RELATION_LABELLED_BY);
  ASSERT_TRUE(labelled_by);
  std::vector<Glib::RefPtr<Atk::Object>> targets = labelled_by->get_target();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], page.time_span_label().get_accessible());
  EXPECT_EQ(page.history_canvas().get_accessible()->get_name(), "History plot");

  // The plot before any History: default world, general labels, no title, three empty sets.
  EXPECT_EQ(page.history_canvas().get_plot(), page.plot());
  PlotwickWorld w = page.history_graph().get_world();
  EXPECT_EQ(w.x1, 0);
  EXPECT_EQ(w.x2, 1);
  EXPECT_EQ(page.x_axis_grid().labels.format, PLOTWICK_NUMBER_FORMAT_GENERAL);
  EXPECT_EQ(page.x_axis_title().text, "");
  EXPECT_DOUBLE_EQ(page.frame().legend->char_size, 1.25);
  EXPECT_DOUBLE_EQ(page.frame().legend->alpha, 0.75);
  struct SetCase {
    PlotwickSet& set;
    const char* column;
    int color;
    const char* legend;
  } sets[] = {{page.temperature_set(), "T", 2, "Temperature (°C)"},
              {page.pressure_set(), "P", 3, "Pressure (kPa)"},
              {page.humidity_set(), "H", 4, "Humidity (%)"}};
  for (const SetCase& c : sets) {
    EXPECT_EQ(c.set.legend, c.legend);
    EXPECT_EQ(c.set.line.pen.color, c.color) << c.legend;
    EXPECT_DOUBLE_EQ(c.set.line.width, 1.5);
    EXPECT_EQ(c.set.get_dset(), nullptr);
    EXPECT_FALSE(c.set.hidden);
  }
  PlotwickColor green = page.plot()->get_color(3);
  EXPECT_DOUBLE_EQ(green.green, 0.7);
  EXPECT_TRUE(spans.empty());
}

TEST_F(HistoryPageTest, XAxisForEachSpanAndMode) {
  struct Case {
    const char* id;
    bool show_age;
    double x1, x2;
    PlotwickNumberFormat format;
    const char* time_format;  // checked for date-time labels only
    double spacing;
    const char* title;
  } cases[] = {
      {"3600", false, kTimestamp - 3600, kTimestamp, PLOTWICK_NUMBER_FORMAT_DATETIME, "%H:%M", 600,
       "Time"},
      {"86400", false, kTimestamp - 86400, kTimestamp, PLOTWICK_NUMBER_FORMAT_DATETIME, "%H:%M",
       14400, "Time"},
      {"604800", false, kTimestamp - 604800, kTimestamp, PLOTWICK_NUMBER_FORMAT_DATETIME, "%b-%d",
       86400, "Date"},
      {"3600", true, 0, 60, PLOTWICK_NUMBER_FORMAT_GENERAL, "", 0, "Age (min)"},
      {"86400", true, 0, 24, PLOTWICK_NUMBER_FORMAT_GENERAL, "", 0, "Age (hours)"},
      {"604800", true, 0, 7, PLOTWICK_NUMBER_FORMAT_GENERAL, "", 0, "Age (days)"},
  };
  std::shared_ptr<PlotwickDataset> previous;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.show_age ? " with age" : " clock time"));
    page.time_span_combo().set_active_id(c.id);
    page.show_age_button().set_active(c.show_age);
    int span = std::stoi(c.id);
    ASSERT_EQ(page.span(), span);
    TervolanHistory history = make_history(span);
    page.show(history);

    PlotwickWorld w = page.history_graph().get_world();
    EXPECT_DOUBLE_EQ(w.x1, c.x1);
    EXPECT_DOUBLE_EQ(w.x2, c.x2);
    EXPECT_EQ(page.x_axis_grid().labels.format, c.format);
    if (c.format == PLOTWICK_NUMBER_FORMAT_DATETIME) {
      EXPECT_EQ(page.x_axis_grid().labels.time_format, c.time_format);
    }
    EXPECT_DOUBLE_EQ(page.x_axis_grid().spacing, c.spacing);
    EXPECT_EQ(page.x_axis_title().text, c.title);

    // One new dataset for the three sets; its x runs from the oldest reading to the newest, at
    // the ends of the world (the newest at the right in clock time, at 0 for age).
    std::shared_ptr<PlotwickDataset> dset = page.temperature_set().get_dset();
    ASSERT_NE(dset, nullptr);
    EXPECT_NE(dset, previous);
    EXPECT_EQ(page.pressure_set().get_dset(), dset);
    EXPECT_EQ(page.humidity_set().get_dset(), dset);
    const std::vector<double>& x = dset->get_column("age")->values();
    ASSERT_EQ(x.size(), history.age.size());
    EXPECT_DOUBLE_EQ(x.front(), c.show_age ? c.x2 : c.x1);
    EXPECT_DOUBLE_EQ(x.back(), c.show_age ? c.x1 : c.x2);
    EXPECT_EQ(dset->get_column("P")->values(), history.pressure_kpa);
    previous = dset;
  }
  // Only the selector asks for data; "Show age" redraws what the page has.
  EXPECT_EQ(spans, (std::vector<int>{86400, 604800, 3600, 86400, 604800}));
}

TEST_F(HistoryPageTest, ShowAgeRedrawsTheLastHistoryWithoutARequest) {
  page.show_age_button().set_active(true);  // nothing shown yet: only the mode changes
  EXPECT_EQ(page.x_axis_title().text, "");
  page.time_span_combo().set_active_id("604800");
  page.show(make_history(604800));
  EXPECT_EQ(page.x_axis_title().text, "Age (days)");

  page.show_age_button().set_active(false);
  PlotwickWorld w = page.history_graph().get_world();
  EXPECT_DOUBLE_EQ(w.x1, kTimestamp - 604800);
  EXPECT_DOUBLE_EQ(w.x2, kTimestamp);
  EXPECT_EQ(page.x_axis_title().text, "Date");
  EXPECT_EQ(page.x_axis_grid().labels.format, PLOTWICK_NUMBER_FORMAT_DATETIME);

  page.show_age_button().set_active(true);
  w = page.history_graph().get_world();
  EXPECT_DOUBLE_EQ(w.x1, 0);
  EXPECT_DOUBLE_EQ(w.x2, 7);
  EXPECT_EQ(page.x_axis_grid().labels.format, PLOTWICK_NUMBER_FORMAT_GENERAL);
  EXPECT_EQ(spans, std::vector<int>{604800});
}

TEST_F(HistoryPageTest, EmptyAndTimelessReplies) {
  // No "meta": clock time counts back from 0. No rows: nothing to fit, y becomes -1 .. 1.
  TervolanHistory empty;
  page.show(empty);
  PlotwickWorld w = page.history_graph().get_world();
  EXPECT_DOUBLE_EQ(w.x1, -3600);
  EXPECT_DOUBLE_EQ(w.x2, 0);
  EXPECT_DOUBLE_EQ(w.y1, -1);
  EXPECT_DOUBLE_EQ(w.y2, 1);
  ASSERT_NE(page.temperature_set().get_dset(), nullptr);
  EXPECT_EQ(page.temperature_set().get_dset()->get_column("age")->size(), 0u);
  draw(400, 300);  // draws without curves
}

TEST_F(HistoryPageTest, TogglesHideSetsAndRefitYWithoutNewData) {
  page.time_span_combo().set_active_id("86400");
  page.show(make_history(86400, kTimestamp, 60));
  spans.clear();
  std::shared_ptr<PlotwickDataset> dset = page.temperature_set().get_dset();
  PlotwickWorld before = page.history_graph().get_world();

  struct Step {
    Gtk::CheckButton& toggle;
    bool active;
    double min_y1, min_y2;  // the fitted range must cover these
    double above;           // ... and stay below this
  } steps[] = {
      // Temperature and humidity: 17 .. 70, not the pressure at 101.
      {page.humidity_toggle(), true, 17, 70, 100},
      // Temperature alone: 17 .. 25, well below the humidity's 50.
      {page.humidity_toggle(), false, 17, 25, 50},
      // With pressure: up to 101.8.
      {page.pressure_toggle(), true, 17, 101.8, 1000},
  };
  for (const Step& s : steps) {
    s.toggle.set_active(!s.active);
    s.toggle.set_active(s.active);
    PlotwickWorld w = page.history_graph().get_world();
    SCOPED_TRACE(s.toggle.get_label() + (s.active ? " on" : " off"));
    EXPECT_LE(w.y1, s.min_y1);
    EXPECT_GE(w.y2, s.min_y2);
    EXPECT_LT(w.y2, s.above);
    EXPECT_DOUBLE_EQ(w.x1, before.x1);  // x only changes with new data
    EXPECT_DOUBLE_EQ(w.x2, before.x2);
  }
  EXPECT_FALSE(page.temperature_set().hidden);
  EXPECT_FALSE(page.pressure_set().hidden);
  EXPECT_TRUE(page.humidity_set().hidden);

  // All off: every set hidden, the y range stays a range.
  page.temperature_toggle().set_active(false);
  page.pressure_toggle().set_active(false);
  EXPECT_TRUE(page.temperature_set().hidden && page.pressure_set().hidden);
  EXPECT_TRUE(page.history_graph().get_world().legitimate());
  draw(400, 300);

  EXPECT_EQ(page.temperature_set().get_dset(), dset);
  EXPECT_TRUE(spans.empty());
}

TEST_F(HistoryPageTest, FrameFollowsTheCanvasAndKeepsItsViewWhenTooNarrow) {
  struct Case {
    int width, height;
    PlotwickViewport view;
  } cases[] = {
      {800, 400, {0.1, 0.1, 1.9, 0.9}},  // wide: a margin of a tenth of the height
      {400, 800, {0.1, 0.1, 0.9, 0.4}},  // tall: full width, (r - 0.2) * w high
      {100, 600, {0.1, 0.1, 0.9, 0.4}},  // r <= 0.2: previous view kept
      {120, 600, {0.1, 0.1, 0.9, 0.4}},  // r = 0.2 exactly: still no height, kept
      {800, 0, {0.1, 0.1, 0.9, 0.4}},    // no height: kept
      {600, 600, {0.1, 0.1, 0.9, 0.9}},  // square
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    if (c.height > 0)
      draw(c.width, c.height);
    else
      page.history_canvas().signal_before_draw().emit(c.width, c.height);
    PlotwickViewport v = page.frame().get_view();
    EXPECT_NEAR(v.x1, c.view.x1, 1e-12);
    EXPECT_NEAR(v.y1, c.view.y1, 1e-12);
    EXPECT_NEAR(v.x2, c.view.x2, 1e-12);
    EXPECT_NEAR(v.y2, c.view.y2, 1e-12);
  }
}

// Shows the page with a History in an offscreen window, saves the picture under the artifact
// folder and counts the pixels of each curve's colour in the plot.
class HistoryPageShotTest : public HistoryPageTest {
 protected:
  struct Counts {
    int red = 0, green = 0, blue = 0;
  };

  Counts shoot(const char* name) {
    Gtk::OffscreenWindow window;
    page.set_size_request(1000, 650);  // an offscreen window takes its child's size
    window.add(page);
    bool drawn = false;
    page.history_canvas().signal_before_draw().connect([&](int, int) { drawn = true; });
    window.show_all();
    for (int i = 0; i < 400 && !drawn; ++i) {
      while (gtk_events_pending()) gtk_main_iteration();
      g_usleep(5000);
    }
    while (gtk_events_pending()) gtk_main_iteration();
    Counts counts;
    Glib::RefPtr<Gdk::Pixbuf> shot = window.get_pixbuf();
    window.remove();
    if (!drawn || !shot) {
      ADD_FAILURE() << "the page was never drawn";
      return counts;
    }
    g_mkdir_with_parents(TERVOLAN_ARTIFACT_DIR, 0755);
    std::string path = std::string(TERVOLAN_ARTIFACT_DIR) + "/" + name + ".png";
    shot->save(path, "png");

    const guint8* pixels = shot->get_pixels();
    int channels = shot->get_n_channels(), stride = shot->get_rowstride();
    for (int y = 0; y < shot->get_height(); ++y) {
      for (int x = 0; x < shot->get_width(); ++x) {
        const guint8* p = pixels + y * stride + x * channels;
        if (p[0] > 200 && p[1] < 80 && p[2] < 80) ++counts.red;
        if (p[0] < 80 && p[1] > 120 && p[2] < 80) ++counts.green;
        if (p[0] < 80 && p[1] < 80 && p[2] > 200) ++counts.blue;
      }
    }
    return counts;
  }
};

TEST_F(HistoryPageShotTest, WeekAndHour) {
  gint64 now = g_get_real_time() / G_USEC_PER_SEC;
  struct Case {
    const char* id;
    const char* name;
  } cases[] = {{"604800", "gui-history-week"}, {"3600", "gui-history-hour"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page.time_span_combo().set_active_id(c.id);
    page.pressure_toggle().set_active(true);
    page.show(make_history(page.span(), now));
    Counts counts = shoot(c.name);
    // Every curve drawn across the plot: far more pixels of each colour than its legend sample
    // (about 25) holds.
    EXPECT_GT(counts.red, 500);
    EXPECT_GT(counts.green, 500);
    EXPECT_GT(counts.blue, 500);
  }
}

}  // namespace
