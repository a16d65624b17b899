/*
 * Walks a plot tree from frames through graphs to sets, axes and texts, and paints it with cairo
 * in that order, so later items cover earlier ones. Data points go from world to viewport
 * coordinates through their graph, then to pixels through mapping_, which render() must update
 * before anything below it is placed. Path helpers such as line() and rectangle() only append;
 * their callers choose the pen and then stroke, fill or clip. Axes and legends gather their
 * bounding boxes while being drawn, and later steps position titles and the legend's background on
 * those boxes.
 */
#include "client/plotwick/renderer.h"

#include <glib.h>

#include <cmath>

#include "client/plotwick/legend_layout.h"
#include "client/plotwick/polyline.h"
#include "client/plotwick/tick_layout.h"

namespace {

// An axis's orientation and position for one draw.
struct AxisGeometry {
  double dir = 1;         // -1 for an opposite axis, whose ticks point the other way
  PlotwickAVector n;      // unit normal, pointing into the data area for dir = +1
  double lo = 0, hi = 0;  // world range along the axis
  double pos = 0;         // world position across the axis
  PlotwickHAlign halign = PLOTWICK_HALIGN_CENTER;
  PlotwickVAlign valign = PLOTWICK_VALIGN_TOP;
};

// The geometry of `axis` of a grid of `type` over `w`; false when a zero-placed axis has no
// zero in view and must not be drawn.
bool axis_geometry(const PlotwickAxis& axis, PlotwickAxisGridType type, const PlotwickWorld& w,
                   AxisGeometry& g) {
  bool opposite = axis.placement == PLOTWICK_AXIS_PLACEMENT_OPPOSITE;
  bool zero = axis.placement == PLOTWICK_AXIS_PLACEMENT_ZERO;
  g.dir = opposite ? -1 : 1;
  if (type == PLOTWICK_AXIS_GRID_TYPE_Y) {
    g.n = {1, 0};
    g.lo = w.y1;
    g.hi = w.y2;
    // Both ends count as in view, so a world from 0 to 10 keeps its zero axis, on the edge, while
    // one from 10 to 20 has none. After a false return g is only partly filled and must not be
    // used.
    if (zero && !(w.x1 <= 0 && w.x2 >= 0)) return false;
    g.pos = zero ? 0 : (opposite ? w.x2 : w.x1);
    // The label's inner edge is pinned to the axis so that its text grows away from the data:
    // rightwards on an opposite axis, leftwards otherwise.
    g.halign = opposite ? PLOTWICK_HALIGN_LEFT : PLOTWICK_HALIGN_RIGHT;
    g.valign = PLOTWICK_VALIGN_MIDDLE;
  } else {
    g.n = {0, 1};
    g.lo = w.x1;
    g.hi = w.x2;
    if (zero && !(w.y1 <= 0 && w.y2 >= 0)) return false;
    g.pos = zero ? 0 : (opposite ? w.y2 : w.y1);
    g.halign = PLOTWICK_HALIGN_CENTER;
    g.valign = opposite ? PLOTWICK_VALIGN_BOTTOM : PLOTWICK_VALIGN_TOP;
  }
  return true;
}

// The world point at `along` on an axis of `type` placed at `across`.
PlotwickWPoint axis_point(PlotwickAxisGridType type, double along, double across) {
  return type == PLOTWICK_AXIS_GRID_TYPE_Y ? PlotwickWPoint{across, along}
                                           : PlotwickWPoint{along, across};
}

}  // namespace

void PlotwickRenderer::set_pen(cairo_t* cr, const PlotwickPen& pen) const {
  g_return_if_fail(cr != NULL);
  // The source set earlier stays in force when there is no plot.
  if (!plot_) return;
  PlotwickColor c = plot_->get_color(pen.color);
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, pen.alpha);
}

void PlotwickRenderer::set_line(cairo_t* cr, const PlotwickLine& line) const {
  g_return_if_fail(cr != NULL);
  set_pen(cr, line.pen);
  // The result is in pixels: width 5 at scale 400 gives 5 * 0.0015 * 400 = 3.
  cairo_set_line_width(cr, line.width * line_width_factor * mapping_.scale);
}

void PlotwickRenderer::rectangle(cairo_t* cr, const PlotwickARectangle& v) const {
  g_return_if_fail(cr != NULL);
  PlotwickCanvasDPoint a = vp_to_dp({v.x1, v.y1});
  PlotwickCanvasDPoint b = vp_to_dp({v.x2, v.y2});
  // Viewport y grows upwards and device y downwards, so the corners swap order vertically. At 400
  // x 400 a view from 0.1 to 0.9 maps to y 360 and 40, which becomes a rectangle starting at 40
  // and 320 high.
  cairo_rectangle(cr, std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fabs(b.x - a.x),
                  std::fabs(b.y - a.y));
}

void PlotwickRenderer::line(cairo_t* cr, const PlotwickVPoint& vp1,
                            const PlotwickVPoint& vp2) const {
  g_return_if_fail(cr != NULL);
  PlotwickCanvasDPoint a = vp_to_dp(vp1);
  PlotwickCanvasDPoint b = vp_to_dp(vp2);
  cairo_move_to(cr, a.x, a.y);
  cairo_line_to(cr, b.x, b.y);
}

PlotwickARectangle PlotwickRenderer::show_text(cairo_t* cr, const PlotwickVPoint& vp,
                                               const std::string& text, double size,
                                               PlotwickHAlign halign, PlotwickVAlign valign,
                                               bool measure_only) const {
  g_return_val_if_fail(cr != NULL, PlotwickARectangle{});
  PlotwickCanvasDPoint p = vp_to_dp(vp);
  // The size must be set even when only measuring, because the extents depend on it. Size 1 at
  // scale 400 is 10.8 pixels.
  cairo_set_font_size(cr, mapping_.scale * font_factor * size);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, text.c_str(), &ext);
  // x_bearing is the gap from the text origin to the ink's left edge, so removing it aligns the
  // visible ink. With bearing 1 and width 20, right alignment moves the origin 21 pixels left and
  // the ink ends on the anchor.
  switch (halign) {
    case PLOTWICK_HALIGN_LEFT:
      p.x -= ext.x_bearing;
      break;
    case PLOTWICK_HALIGN_RIGHT:
      p.x -= ext.x_bearing + ext.width;
      break;
    case PLOTWICK_HALIGN_CENTER:
      p.x -= ext.x_bearing + ext.width / 2;
      break;
  }
  // The baseline moves down by the ink height, not by the bearing: for text without descenders
  // that puts the ink's top (or middle) on the anchor.
  switch (valign) {
    // Both cases leave the baseline on the anchor, so descenders hang below it.
    case PLOTWICK_VALIGN_BLINE:
    case PLOTWICK_VALIGN_BOTTOM:
      break;
    case PLOTWICK_VALIGN_TOP:
      p.y += ext.height;
      break;
    case PLOTWICK_VALIGN_MIDDLE:
      p.y += ext.height / 2;
      break;
  }
  // Only the painting depends on measure_only; the position and the returned box are computed
  // alike, so a measured box equals the drawn one.
  if (!measure_only) {
    cairo_move_to(cr, p.x, p.y);
    cairo_show_text(cr, text.c_str());
    // show_text leaves the current point after the text; later paths must not start there.
    cairo_new_path(cr);
  }
  PlotwickVPoint c1 = dp_to_vp({p.x + ext.x_bearing, p.y + ext.y_bearing});
  PlotwickVPoint c2 = dp_to_vp({p.x + ext.x_bearing + ext.width, p.y + ext.y_bearing + ext.height});
  // c1 is the ink's top left in pixels and therefore has the larger viewport y. Starting from that
  // single point and growing to c2 puts the corners in order.
  PlotwickARectangle box{c1.x, c1.y, c1.x, c1.y};
  box.expand_by_ap(c2);
  return box;
}

void PlotwickRenderer::render_sym(cairo_t* cr, const PlotwickSymbol& sym,
                                  const PlotwickVPoint& vp) const {
  g_return_if_fail(cr != NULL);
  if (sym.type != PLOTWICK_SYMBOL_TYPE_CIRCLE) return;
  PlotwickCanvasDPoint p = vp_to_dp(vp);
  // Without a new subpath cairo_arc would join any current point to the start of the circle with a
  // straight line.
  cairo_new_sub_path(cr);
  // The radius is a hundredth of a viewport unit per size unit: size 2 at scale 400 gives 8
  // pixels.
  cairo_arc(cr, p.x, p.y, sym.size * 0.01 * mapping_.scale, 0, 2 * G_PI);
  set_pen(cr, sym.fill);
  // The path is kept for the outline, which is stroked second so that its inner half lies over the
  // fill.
  cairo_fill_preserve(cr);
  set_line(cr, sym.line);
  cairo_stroke(cr);
}

void PlotwickRenderer::render(cairo_t* cr, int width, int height) {
  g_return_if_fail(cr != NULL);
  if (!plot_) return;
  set_pen(cr, plot_->background);
  cairo_paint(cr);
  // Must precede the frames, since every conversion to pixels below uses this scale. A zero width
  // or height keeps the previous scale.
  update_transform(width, height);
  for (const auto& child : plot_->get_children()) {
    if (child->hidden) continue;
    if (auto* frame = plotwick_exact_cast<PlotwickFrame>(child.get())) render_frame(cr, *frame);
  }
}

void PlotwickRenderer::render_frame(cairo_t* cr, PlotwickFrame& frame) {
  g_return_if_fail(cr != NULL);
  rectangle(cr, frame.get_view());
  set_pen(cr, frame.fill);
  cairo_fill_preserve(cr);
  set_line(cr, frame.line);
  cairo_stroke(cr);
  // render_graph() refills the list on each draw. Clearing it first drops entries from the last
  // draw, such as a set hidden since then; this happens even if the legend itself is hidden.
  if (frame.legend) frame.legend->sets.clear();
  for (const auto& child : frame.get_children()) {
    if (child->hidden) continue;
    if (auto* graph = plotwick_exact_cast<PlotwickGraph>(child.get())) {
      render_graph(cr, *graph);
    } else if (auto* text = plotwick_exact_cast<PlotwickText>(child.get())) {
      render_text(cr, *text);
    }
  }
  // The legend comes last because its rows are known only after all graphs have been visited, and
  // so that it covers the data.
  if (frame.legend) render_legend(cr, *frame.legend);
}

void PlotwickRenderer::render_graph(cairo_t* cr, PlotwickGraph& graph) {
  g_return_if_fail(cr != NULL);
  PlotwickFrame* frame = graph.get_ancestor_frame();
  PlotwickLegendBox* legend = frame ? frame->legend.get() : nullptr;
  for (const auto& child : graph.get_children()) {
    // Skipping here also keeps a hidden set out of the legend.
    if (child->hidden) continue;
    if (plotwick_is_exactly<PlotwickSet>(child.get())) {
      auto set = std::static_pointer_cast<PlotwickSet>(child);
      render_set(cr, *set);
      // A set without data still gets its entry: the legend lists what is shown, not what
      // happened to draw.
      if (legend && !set->legend.empty()) legend->add_set(set);
    } else if (auto* agrid = plotwick_exact_cast<PlotwickAxisGrid>(child.get())) {
      render_axis_grid(cr, *agrid);
    }
  }
}

void PlotwickRenderer::render_axis_grid(cairo_t* cr, PlotwickAxisGrid& agrid) {
  g_return_if_fail(cr != NULL);
  for (const auto& child : agrid.get_children()) {
    if (child->hidden) continue;
    if (auto* axis = plotwick_exact_cast<PlotwickAxis>(child.get())) render_axis(cr, *axis);
  }
}

void PlotwickRenderer::render_set(cairo_t* cr, PlotwickSet& set) {
  g_return_if_fail(cr != NULL);
  // A set that lacks data, a graph or a frame is skipped: the graph supplies the world mapping and
  // the frame the clip area.
  if (!set.get_dset()) return;
  auto* graph = plotwick_exact_cast<PlotwickGraph>(set.parent());
  if (graph == nullptr) return;
  auto* frame = plotwick_exact_cast<PlotwickFrame>(graph->parent());
  if (frame == nullptr) return;
  auto xcol = set.get_column(PLOTWICK_SET_COLUMN_ID_X);
  auto ycol = set.get_column(PLOTWICK_SET_COLUMN_ID_Y);
  // Points are formed by pairing equal indices, so columns of different length draw nothing at all
  // rather than a shortened line.
  if (!xcol || !ycol || xcol->size() != ycol->size() || xcol->size() == 0) return;
  const std::vector<double>& x = xcol->values();
  const std::vector<double>& y = ycol->values();

  // save/restore rather than a clip reset, so that a clip the caller set (a widget's dirty
  // region) survives.
  cairo_save(cr);
  rectangle(cr, frame->get_view());
  // Clipping intersects with the clip already in force and consumes the rectangle, so the view's
  // outline does not end up in the polyline's path.
  cairo_clip(cr);
  std::vector<PlotwickCanvasDPoint> path(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) path[i] = vp_to_dp(graph->wp_to_vp({x[i], y[i]}));
  // The reduction works on pixel positions and affects the line only; the markers below go back to
  // the full x and y.
  path = plotwick_polyline_reduce(path);
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i == 0)
      cairo_move_to(cr, path[i].x, path[i].y);
    else
      cairo_line_to(cr, path[i].x, path[i].y);
  }
  set_line(cr, set.line);
  cairo_stroke(cr);
  // Markers follow the stroke so that they cover the line passing through them.
  if (set.symbol.type != PLOTWICK_SYMBOL_TYPE_NONE) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      render_sym(cr, set.symbol, graph->wp_to_vp({x[i], y[i]}));
    }
  }
  cairo_restore(cr);
}

void PlotwickRenderer::render_text(cairo_t* cr, PlotwickText& text) {
  g_return_if_fail(cr != NULL);
  auto* viewable = dynamic_cast<PlotwickViewable*>(text.parent());
  if (viewable == nullptr) return;
  PlotwickARectangle b = viewable->get_bbox();
  const PlotwickAPoint& a = text.anchor;
  // The anchor is a fraction of the parent's box, with y counted from the bottom. For a box from
  // 0.1 to 0.9 both ways, anchor (0.5, 1) gives (0.5, 0.9), the middle of the top edge.
  PlotwickVPoint p{b.x1 * (1 - a.x) + a.x * b.x2, b.y1 * (1 - a.y) + a.y * b.y2};
  p.shift(text.placement.offset);
  set_pen(cr, text.pen);
  show_text(cr, p, text.text, text.size, text.halign, text.valign, false);
}

void PlotwickRenderer::render_axis(cairo_t* cr, PlotwickAxis& axis) {
  g_return_if_fail(cr != NULL);
  // Resetting before the early returns leaves an axis that is not drawn with an empty box instead
  // of the one from its last draw.
  axis.reset_bbox();
  auto* agrid = plotwick_exact_cast<PlotwickAxisGrid>(axis.parent());
  PlotwickGraph* graph = axis.get_ancestor_graph();
  if (agrid == nullptr || graph == nullptr) return;
  AxisGeometry g;
  // Returning here also skips the annotations, so a title disappears together with its axis.
  if (!axis_geometry(axis, agrid->type, graph->get_world(), g)) return;

  // Moves a point on the data's edge outward by the axis offset.
  const PlotwickAVector away = g.n.mult(-axis.offset * g.dir);
  if (axis.draw_line) {
    PlotwickVPoint start = graph->wp_to_vp(axis_point(agrid->type, g.lo, g.pos));
    PlotwickVPoint end = graph->wp_to_vp(axis_point(agrid->type, g.hi, g.pos));
    // With offset 0.05, a normal y axis at viewport x 0.1 moves to 0.05, while an opposite one at
    // 0.9 moves to 0.95.
    start.shift(away);
    end.shift(away);
    line(cr, start, end);
    axis.expand_bbox_by_vp(start);
    axis.expand_bbox_by_vp(end);
    set_line(cr, agrid->line);
    cairo_stroke(cr);
  }

  if (axis.draw_ticks || axis.draw_labels) {
    PlotwickTickLayout layout = plotwick_tick_layout(g.lo, g.hi, agrid->spacing, agrid->nticks,
                                                     agrid->minor_divisions, agrid->round_start);
    for (const PlotwickTick& tick : layout.ticks) {
      const PlotwickTickProperties& props = tick.major ? agrid->major : agrid->minor;
      PlotwickVPoint p = graph->wp_to_vp(axis_point(agrid->type, tick.value, g.pos));
      p.shift(away);
      if (axis.draw_ticks) {
        PlotwickVPoint q = p;
        // A tick of size 1 is 0.02 viewport units long, 8 pixels at scale 400. The factor dir
        // turns it into the data area on either side.
        q.shift(g.n.mult(props.size * g.dir * 0.02));
        line(cr, p, q);
        set_line(cr, props.line);
        cairo_stroke(cr);
        axis.expand_bbox_by_vp(p);
        axis.expand_bbox_by_vp(q);
      }
      if (axis.draw_labels && tick.major) {
        std::optional<std::string> label = agrid->labels.to_string(tick.value);
        // A value that cannot be formatted loses only its label; its tick has already been drawn.
        if (!label) continue;
        PlotwickVPoint l = p;
        // The label starts 0.01 from the axis on the side away from the ticks, so tick length does
        // not affect it.
        l.shift(g.n.mult(-0.01 * g.dir));
        set_pen(cr, agrid->label_pen);
        axis.expand_bbox(show_text(cr, l, *label, agrid->labels.size, g.halign, g.valign, false));
      }
    }
  }

  // Annotations must wait until the box holds the line, ticks and labels, because render_text()
  // anchors them on it. Their own ink is not added, so several titles all refer to the same box.
  for (const auto& child : axis.get_children()) {
    if (child->hidden) continue;
    if (auto* text = plotwick_exact_cast<PlotwickText>(child.get())) render_text(cr, *text);
  }
}

void PlotwickRenderer::render_legend(cairo_t* cr, PlotwickLegendBox& legend) {
  g_return_if_fail(cr != NULL);
  if (legend.hidden || legend.sets.empty()) return;
  // The background has to be painted before the rows, yet its size depends on the text extents.
  // The first pass therefore collects the box that the second one paints.
  render_legend_pass(cr, legend, true);
  render_legend_pass(cr, legend, false);
}

void PlotwickRenderer::render_legend_pass(cairo_t* cr, PlotwickLegendBox& legend,
                                          bool measure_only) {
  g_return_if_fail(cr != NULL);
  // The flag withholds the background and the texts; sample lines and markers are stroked in both
  // passes.
  if (!measure_only) {
    PlotwickARectangle r = legend.get_bbox();
    // The margin is added to a copy, so the legend's own box stays tight around its contents.
    r.expand_by_margin(0.01);
    rectangle(cr, r);
    set_pen(cr, legend.fill);
    cairo_fill_preserve(cr);
    set_line(cr, legend.line);
    cairo_stroke(cr);
  }
  PlotwickLegendLayout layout = plotwick_legend_layout(legend);
  // The box may be reset only after the background above has read the measured extent; the rows
  // then rebuild it.
  legend.reset_bbox();
  legend.expand_bbox_by_vp(layout.origin);
  for (std::size_t i = 0; i < layout.rows.size(); ++i) {
    // Row i belongs to entry i, so the layout must not return more rows than the legend has sets.
    const PlotwickSet& set = *legend.sets[i];
    const PlotwickLegendRow& row = layout.rows[i];
    // Line and symbol are copied so that the legend's alpha does not change how the set itself is
    // drawn.
    PlotwickLine sample = set.line;
    sample.pen.alpha = legend.alpha;
    PlotwickSymbol sym = set.symbol;
    sym.line.pen.alpha = legend.alpha;
    sym.fill.alpha = legend.alpha;

    legend.expand_bbox_by_vp(row.p1);
    legend.expand_bbox_by_vp(row.p2);
    line(cr, row.p1, row.p2);
    set_line(cr, sample);
    cairo_stroke(cr);
    render_sym(cr, sym, row.p1);
    render_sym(cr, sym, row.p2);
    set_pen(cr, legend.text_pen);
    legend.expand_bbox(show_text(cr, row.text, set.legend, legend.char_size, PLOTWICK_HALIGN_LEFT,
                                 PLOTWICK_VALIGN_BLINE, measure_only));
  }
}
