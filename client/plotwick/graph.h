// A graph maps a world rectangle linearly onto its frame's view and holds what is drawn in
// world coordinates: sets (two data columns drawn as a polyline) and axis grids, whose axes
// carry tick marks, labels and titles. Autoscaling fits the world to the visible sets.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/plotwick/data.h"
#include "client/plotwick/quark.h"
#include "client/plotwick/records.h"

class PlotwickSet;
class PlotwickAxisGrid;
class PlotwickAxis;

// A world rectangle mapped onto the parent frame's view.
class PlotwickGraph : public PlotwickQuark {
 public:
  PlotwickGraph() = default;

  // The visible data range.
  PlotwickWorld get_world() const { return world_; }
  // Makes `w` the world when it is legitimate, and refreshes the transform.
  bool set_world(const PlotwickWorld& w);
  // Recomputes the transform from the world and the parent frame's view (no frame: no change).
  void update_transform();
  // The current world-to-viewport transform.
  const PlotwickGraphTransform& get_transform() const { return transform_; }
  // The viewport point of the world point `wp`.
  PlotwickVPoint wp_to_vp(const PlotwickWPoint& wp) const {
    return {transform_.x_scale * wp.x + transform_.x_offset,
            transform_.y_scale * wp.y + transform_.y_offset};
  }
  // Adds `s`, then autoscales in the requested directions (which also refreshes the transform).
  void add_set(const std::shared_ptr<PlotwickSet>& s, bool autoscale_x, bool autoscale_y);
  // Adds an axis grid.
  void add_axis_grid(const std::shared_ptr<PlotwickAxisGrid>& agrid);
  // Fits the requested directions of the world to the visible sets with nice limits; false
  // (world unchanged) when the result would be empty or inverted.
  bool autoscale(bool x, bool y);

 private:
  PlotwickWorld world_{0, 0, 1, 1};
  PlotwickGraphTransform transform_;
};

// A new graph over the world (0, 0, 1, 1).
std::shared_ptr<PlotwickGraph> plotwick_graph_new();

// Two columns of a dataset, looked up by name on every use, drawn as a polyline.
class PlotwickSet : public PlotwickQuark {
 public:
  explicit PlotwickSet(PlotwickSetType type) : type_(type) {}

  // The polyline's stroke.
  PlotwickLine line = plotwick_line_init();
  // Marker drawn at each point.
  PlotwickSymbol symbol = plotwick_symbol_init();
  // Legend text; an empty text gets no legend entry.
  std::string legend;

  // The kind of set.
  PlotwickSetType type() const { return type_; }
  // Names the dataset column that `id` reads.
  void map_column(PlotwickSetColumnId id, const std::string& cname);
  // The column `id` reads, or null without a dataset or such a column.
  std::shared_ptr<PlotwickDataColumn> get_column(PlotwickSetColumnId id) const;
  // Gives the line and the marker outline the colour `id`.
  void set_color(int id);
  // Ranges of the x and y columns; false, all 0, when either column is missing.
  bool get_minmax(double& xmin, double& xmax, double& ymin, double& ymax) const;
  // Scales y so that its largest magnitude becomes 1 (keeping that value's sign positive).
  bool normalize_by_peak();
  // Scales y so that the trapezoid area under the curve becomes 1.
  bool normalize_by_area();
  // The dataset the columns come from.
  const std::shared_ptr<PlotwickDataset>& get_dset() const { return dset_; }
  // Replaces the dataset (null detaches it).
  void set_dset(std::shared_ptr<PlotwickDataset> dset) { dset_ = std::move(dset); }

 private:
  PlotwickSetType type_;
  std::optional<std::string> column_names_[2];
  std::shared_ptr<PlotwickDataset> dset_;
};

// A new set of `type` without dataset.
std::shared_ptr<PlotwickSet> plotwick_set_new(PlotwickSetType type);
// A new XY set: column `y_column` over `x_column`, stroked `width` wide in colour `color`, with
// `legend` (empty: no legend entry).
std::shared_ptr<PlotwickSet> plotwick_xy_set_new(const char* x_column, const char* y_column,
                                                 int color, double width, const char* legend);

// Tick layout and style shared by the axes of one world direction.
class PlotwickAxisGrid : public PlotwickQuark {
 public:
  explicit PlotwickAxisGrid(PlotwickAxisGridType type) : type(type) {}

  // The world direction ticked along.
  PlotwickAxisGridType type;
  // Major tick spacing in world units; 0 or less means automatic.
  double spacing = 0;
  // Minor intervals per major interval, at least 1.
  int minor_divisions = 2;
  // Start the ticks at a multiple of the spacing.
  bool round_start = true;
  // Target number of major intervals for automatic spacing, at least 1.
  int nticks = 6;
  // Major ticks.
  PlotwickTickProperties major = plotwick_tick_properties_init(true);
  // Minor ticks.
  PlotwickTickProperties minor = plotwick_tick_properties_init(false);
  // Tick label formatting.
  PlotwickTickLabelProperties labels = plotwick_tick_label_properties_init();
  // The axis line.
  PlotwickLine line = plotwick_line_init();
  // Tick label colour.
  PlotwickPen label_pen = plotwick_pen_init(1, 1, 1.0);

  // Adds an axis.
  void add_axis(const std::shared_ptr<PlotwickAxis>& axis);
};

// A new axis grid along `type`.
std::shared_ptr<PlotwickAxisGrid> plotwick_axis_grid_new(PlotwickAxisGridType type);

// One drawn axis; its box collects everything drawn for it, for placing its annotations.
class PlotwickAxis : public PlotwickQuark, public PlotwickCollectedBox {
 public:
  explicit PlotwickAxis(PlotwickAxisPlacement placement) : placement(placement) {}

  // Low end, high end or world zero of the other direction.
  PlotwickAxisPlacement placement;
  // Viewport distance by which the axis moves away from the data.
  double offset = 0;
  // Draw the axis line.
  bool draw_line = true;
  // Draw tick marks.
  bool draw_ticks = true;
  // Draw major tick labels.
  bool draw_labels = true;

  // Adds an annotation (an axis title) placed on the axis's box.
  void add_annotation(const std::shared_ptr<PlotwickAnnotation>& annotation);
};

// A new axis with `placement`.
std::shared_ptr<PlotwickAxis> plotwick_axis_new(PlotwickAxisPlacement placement);
