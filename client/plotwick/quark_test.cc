/*
 * Exercises the tree operations of the plot nodes: naming, adding, removing, reordering, ancestor
 * lookup and what happens to links when a parent dies. Most tests compare the two sides of a link,
 * the parent's child list and the child's parent pointer, because some operations change just one
 * of them. Plain nodes are enough for the list rules, while the ancestor test needs real frames,
 * graphs and axes, since lookup depends on the exact class.
 */
#include "client/plotwick/quark.h"

#include <gtest/gtest.h>

#include "client/plotwick/graph.h"
#include "client/plotwick/plot.h"
#include "client/plotwick/test_support.h"

namespace {

// A class derived from a graph: the walks must not take it for one.
class DerivedGraph : public PlotwickGraph {};

TEST(QuarkTest, NamesAreGivenOrUnique) {
  EXPECT_EQ(plotwick_quark_new("root")->name, "root");
  auto a = plotwick_quark_new(nullptr);
  auto b = plotwick_quark_new(nullptr);
  EXPECT_FALSE(a->name.empty());
  EXPECT_NE(a->name, b->name);
}

TEST(QuarkTest, AddRemoveAndMoveToEnd) {
  auto root = plotwick_quark_new("root");
  auto a = plotwick_quark_new("a");
  auto b = plotwick_quark_new("b");
  EXPECT_TRUE(root->add(a));
  EXPECT_TRUE(root->add(b));
  EXPECT_EQ(a->parent(), root.get());
  // The move is a removal followed by an add, so the order a, b becomes b, a and the parent link
  // is set again.
  EXPECT_TRUE(root->move_to_end(a));
  ASSERT_EQ(root->get_children().size(), 2u);
  EXPECT_EQ(root->get_children()[0], b);
  EXPECT_EQ(root->get_children()[1], a);
  EXPECT_EQ(a->parent(), root.get());

  EXPECT_TRUE(root->remove(b));
  EXPECT_EQ(b->parent(), nullptr);
  EXPECT_EQ(root->get_children().size(), 1u);
}

TEST(QuarkTest, RemovingANonChildChangesNothing) {
  auto root = plotwick_quark_new("root");
  auto other = plotwick_quark_new("other");
  auto child = plotwick_quark_new("child");
  other->add(child);
  // The child's parent link names the other node, so removal stops before it changes anything, and
  // the move stops with it.
  EXPECT_FALSE(root->remove(child));
  EXPECT_FALSE(root->move_to_end(child));
  EXPECT_EQ(child->parent(), other.get());
  EXPECT_EQ(other->get_children().size(), 1u);
}

TEST(QuarkTest, AddingToASecondParentLeavesTheFirstList) {
  auto first = plotwick_quark_new("first");
  auto second = plotwick_quark_new("second");
  auto q = plotwick_quark_new("q");
  first->add(q);
  second->add(q);
  EXPECT_EQ(q->parent(), second.get());
  // Adding does not detach, so q is now listed under both parents while its link names the second.
  EXPECT_EQ(first->get_children().size(), 1u);
  // The first parent no longer owns the link, so it cannot take q away.
  EXPECT_FALSE(first->remove(q));
}

TEST(QuarkTest, MissingArgumentsAreReported) {
  auto root = plotwick_quark_new("root");
  LogCatcher log;
  EXPECT_FALSE(root->add(nullptr));
  EXPECT_FALSE(root->remove(nullptr));
  // The null check reports its condition word for word, so this text must match the spelling in
  // quark.cc.
  EXPECT_TRUE(log.saw("q != NULL"));
  EXPECT_TRUE(root->get_children().empty());
}

TEST(QuarkTest, AncestorsAreFoundByExactClass) {
  // Builds the chain frame, graph, grid, axis, so a lookup from the axis has to climb past nodes
  // of other classes.
  auto frame = plotwick_frame_new();
  auto graph = plotwick_graph_new();
  auto grid = plotwick_axis_grid_new(PLOTWICK_AXIS_GRID_TYPE_X);
  auto axis = plotwick_axis_new(PLOTWICK_AXIS_PLACEMENT_NORMAL);
  frame->add_graph(graph);
  graph->add_axis_grid(grid);
  grid->add_axis(axis);
  EXPECT_EQ(axis->get_ancestor_graph(), graph.get());
  EXPECT_EQ(axis->get_ancestor_frame(), frame.get());
  EXPECT_EQ(graph->get_ancestor_graph(), graph.get());  // the walk starts at the node itself

  auto derived = std::make_shared<DerivedGraph>();
  auto set = plotwick_set_new(PLOTWICK_SET_TYPE_XY);
  frame->add(derived);
  derived->add(set);
  // The walk from the set passes the derived graph, whose exact class differs, and ends at the
  // frame, which is no graph either. The frame lookup climbs the same path and succeeds.
  EXPECT_EQ(set->get_ancestor_graph(), nullptr);
  EXPECT_EQ(set->get_ancestor_frame(), frame.get());

  auto lone = plotwick_set_new(PLOTWICK_SET_TYPE_XY);
  // With no parent the walk ends where it began, at a node that is not a graph.
  EXPECT_EQ(lone->get_ancestor_graph(), nullptr);
}

TEST(QuarkTest, SetChildrenReplacesTheList) {
  auto root = plotwick_quark_new("root");
  root->add(plotwick_quark_new("old"));
  auto replacement = plotwick_quark_new("new");
  root->set_children({replacement});
  ASSERT_EQ(root->get_children().size(), 1u);
  EXPECT_EQ(root->get_children()[0]->name, "new");
}

TEST(QuarkTest, ChildrenOutlivingTheirParentLoseTheLink) {
  auto child = plotwick_text_new("title");
  {
    auto axis = plotwick_axis_new(PLOTWICK_AXIS_PLACEMENT_NORMAL);
    // The axis shares ownership with the outer variable, so the text survives the block and its
    // back-pointer has to be cleared by the dying parent.
    axis->add_annotation(child);
    EXPECT_EQ(child->parent(), axis.get());
  }
  EXPECT_EQ(child->parent(), nullptr);
}

TEST(TextTest, Defaults) {
  auto text = plotwick_text_new("Time");
  EXPECT_EQ(text->text, "Time");
  EXPECT_EQ(text->size, 1.0);
  EXPECT_EQ(text->halign, PLOTWICK_HALIGN_LEFT);
  EXPECT_EQ(text->valign, PLOTWICK_VALIGN_BLINE);
  // Colour id 1 is black in a new plot's table.
  EXPECT_EQ(text->pen.color, 1);
  EXPECT_EQ(text->anchor.x, 0);
  EXPECT_EQ(text->placement.offset.y, 0);
}

}  // namespace
