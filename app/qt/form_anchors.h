// Anchoring of child controls to the edges of their parent, the way the
// form description lays them out: each control keeps its design rectangle
// relative to the design client size, and an edge it is anchored to keeps
// its distance from the matching edge of the parent. A control anchored
// left and right widens with the parent; one anchored only at the bottom
// keeps its height and moves down with the bottom edge.
#pragma once

#include <QRect>
#include <QSize>
#include <QWidget>
#include <vector>

class FormAnchors {
 public:
  enum Anchor : unsigned {
    kLeft = 1u << 0,
    kTop = 1u << 1,
    kRight = 1u << 2,
    kBottom = 1u << 3,
  };

  // `design_client` is the parent's client size the rectangles refer to.
  explicit FormAnchors(QSize design_client) : design_client_(design_client) {}

  // Places `control` at `design_rect` and remembers its anchors.
  void Add(QWidget* control, QRect design_rect, unsigned anchors);

  // Repositions every control for the parent's new client size.
  void Apply(QSize client) const;

  // Where a control with these anchors goes for `client` (pure; tested).
  static QRect Place(QRect design_rect, unsigned anchors, QSize design_client,
                     QSize client);

 private:
  struct Entry {
    QWidget* control;
    QRect design_rect;
    unsigned anchors;
  };
  QSize design_client_;
  std::vector<Entry> entries_;
};
