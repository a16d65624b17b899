// The base of the plot tree: every node is a PlotwickQuark with a parent link, a name, a hidden
// flag and an ordered list of children. Also the PlotwickViewable interface of nodes that have a
// bounding box, and the text annotations that are placed on such a box.
//
// Walks over the tree decide by a node's exact class (plotwick_is_exactly), never by
// inheritance: a class derived from PlotwickGraph is not drawn as a graph.
#pragma once

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "client/plotwick/records.h"

class PlotwickFrame;
class PlotwickGraph;

// A node of the plot tree. Parents own their children; the parent link is a plain back-pointer.
class PlotwickQuark {
 public:
  // A node named `name`, or a random UUID when `name` is null.
  explicit PlotwickQuark(const char* name = nullptr);
  virtual ~PlotwickQuark();
  PlotwickQuark(const PlotwickQuark&) = delete;
  PlotwickQuark& operator=(const PlotwickQuark&) = delete;

  // Identifier of the node; nothing looks nodes up by it.
  std::string name;
  // A hidden node is skipped, with its subtree, by drawing and autoscaling.
  bool hidden = false;

  // The parent node, or null.
  PlotwickQuark* parent() const { return parent_; }
  // Makes `q` this node's last child (it stays in a previous parent's list).
  bool add(const std::shared_ptr<PlotwickQuark>& q);
  // Takes `q` out of the children; false when `q`'s parent is not this node.
  bool remove(const std::shared_ptr<PlotwickQuark>& q);
  // Moves the child `q` to the end of the children, so it is drawn last.
  bool move_to_end(const std::shared_ptr<PlotwickQuark>& q);
  // The nearest graph at or above this node, or null when there is none.
  PlotwickGraph* get_ancestor_graph();
  // The nearest frame at or above this node, or null when there is none.
  PlotwickFrame* get_ancestor_frame();
  // The children in drawing order.
  const std::vector<std::shared_ptr<PlotwickQuark>>& get_children() const { return children_; }
  // Replaces the list of children (parent links are left as they are).
  void set_children(std::vector<std::shared_ptr<PlotwickQuark>> children);

 private:
  PlotwickQuark* parent_ = nullptr;
  std::vector<std::shared_ptr<PlotwickQuark>> children_;
};

// A new node named `name` (null for a random name).
std::shared_ptr<PlotwickQuark> plotwick_quark_new(const char* name);

// True when `q` is of class T itself, not of a class derived from it.
template <typename T>
bool plotwick_is_exactly(const PlotwickQuark* q) {
  return q != nullptr && typeid(*q) == typeid(T);
}

// `q` as a T when it is exactly of class T, else null.
template <typename T>
T* plotwick_exact_cast(PlotwickQuark* q) {
  return plotwick_is_exactly<T>(q) ? static_cast<T*>(q) : nullptr;
}

// An object with a bounding box in viewport coordinates, on which annotations are placed.
class PlotwickViewable {
 public:
  virtual ~PlotwickViewable() = default;
  // The bounding box in viewport coordinates.
  virtual PlotwickARectangle get_bbox() const = 0;
  // Grows the box to include `chunk`.
  virtual void expand_bbox(const PlotwickARectangle& chunk) { (void)chunk; }
  // Grows the box to include `vp`.
  virtual void expand_bbox_by_vp(const PlotwickVPoint& vp) { (void)vp; }
  // Empties the box.
  virtual void reset_bbox() {}
};

// A viewable whose box is collected while it is drawn (axes and legend boxes).
class PlotwickCollectedBox : public PlotwickViewable {
 public:
  PlotwickARectangle get_bbox() const override { return bbox_; }
  void expand_bbox(const PlotwickARectangle& chunk) override { bbox_.expand(chunk); }
  void expand_bbox_by_vp(const PlotwickVPoint& vp) override { bbox_.expand_by_ap(vp); }
  void reset_bbox() override { bbox_ = {}; }

 private:
  PlotwickARectangle bbox_;
};

// A node placed at fractions of its parent's bounding box, plus a viewport offset.
class PlotwickAnnotation : public PlotwickQuark {
 public:
  PlotwickAnnotation() = default;

  // Position as fractions of the parent's box: (0, 0) bottom left, (1, 1) top right.
  PlotwickAPoint anchor;
  // Viewport offset added to the anchored position.
  PlotwickAnnotationPlacement placement;
};

// A new annotation at the parent box's lower left corner.
std::shared_ptr<PlotwickAnnotation> plotwick_annotation_new();

// A text annotation, such as an axis title.
class PlotwickText : public PlotwickAnnotation {
 public:
  explicit PlotwickText(std::string text) : text(std::move(text)) {}

  // The text drawn.
  std::string text;
  // Character size.
  double size = 1.0;
  // Horizontal alignment on the anchored position.
  PlotwickHAlign halign = PLOTWICK_HALIGN_LEFT;
  // Vertical alignment on the anchored position.
  PlotwickVAlign valign = PLOTWICK_VALIGN_BLINE;
  // Text colour.
  PlotwickPen pen = plotwick_pen_init(1, 1, 1.0);
};

// A new text showing `text`.
std::shared_ptr<PlotwickText> plotwick_text_new(const std::string& text);
