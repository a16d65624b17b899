/*
 * Builds and edits the plot tree, whose links run both ways: a parent owns its children through
 * shared pointers, and each child points back with a raw pointer. Adding and removing touch both
 * sides, but adding leaves a former parent's list alone and set_children leaves parent links
 * alone. A node can therefore sit in a list without pointing back to its holder, so removal and
 * destruction look at the parent link first.
 */
#include "client/plotwick/quark.h"

#include <glib.h>

#include <algorithm>

#include "client/plotwick/graph.h"
#include "client/plotwick/plot.h"
#include "common/c_ptr.h"

namespace {

std::string random_name() {
  // GLib hands over an allocated string; the wrapper frees it once the name has been copied out.
  GCharPtr uuid(g_uuid_string_random());
  return uuid.get();
}

// Follows parent links from `q` until a node of exactly class T, or the root.
template <typename T>
T* ancestor(PlotwickQuark* q) {
  while (q->parent() != nullptr && !plotwick_is_exactly<T>(q)) q = q->parent();
  // The loop may also stop at a root of another class, which this cast turns into null.
  return plotwick_exact_cast<T>(q);
}

}  // namespace

PlotwickQuark::PlotwickQuark(const char* name) : name(name ? name : random_name()) {}

PlotwickQuark::~PlotwickQuark() {
  // Children outlive a torn-down parent only when someone else holds them; their back-pointer
  // must not dangle then.
  for (auto& child : children_) {
    // A child since added to another parent keeps its newer link.
    if (child->parent_ == this) child->parent_ = nullptr;
  }
}

bool PlotwickQuark::add(const std::shared_ptr<PlotwickQuark>& q) {
  // GLib logs the condition as it is spelled here, and a test searches the log for that text.
  g_return_val_if_fail(q != NULL, false);
  q->parent_ = this;
  children_.push_back(q);
  return true;
}

bool PlotwickQuark::remove(const std::shared_ptr<PlotwickQuark>& q) {
  g_return_val_if_fail(q != NULL, false);
  if (q->parent_ != this) return false;
  q->parent_ = nullptr;
  auto it = std::find(children_.begin(), children_.end(), q);
  if (it == children_.end()) return false;
  children_.erase(it);
  return true;
}

bool PlotwickQuark::move_to_end(const std::shared_ptr<PlotwickQuark>& q) {
  g_return_val_if_fail(q != NULL, false);
  // Stopping here keeps a node that belongs to another parent from being adopted by the add below.
  if (!remove(q)) return false;
  return add(q);
}

PlotwickGraph* PlotwickQuark::get_ancestor_graph() {
  return ancestor<PlotwickGraph>(this);
}

PlotwickFrame* PlotwickQuark::get_ancestor_frame() {
  return ancestor<PlotwickFrame>(this);
}

void PlotwickQuark::set_children(std::vector<std::shared_ptr<PlotwickQuark>> children) {
  children_ = std::move(children);
}

std::shared_ptr<PlotwickQuark> plotwick_quark_new(const char* name) {
  return std::make_shared<PlotwickQuark>(name);
}

std::shared_ptr<PlotwickAnnotation> plotwick_annotation_new() {
  return std::make_shared<PlotwickAnnotation>();
}

std::shared_ptr<PlotwickText> plotwick_text_new(const std::string& text) {
  return std::make_shared<PlotwickText>(text);
}
