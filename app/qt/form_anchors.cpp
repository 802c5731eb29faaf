#include "app/qt/form_anchors.h"

namespace {

// One axis: the control's start and extent for a parent extent, given which
// of its two edges are anchored. With neither edge anchored the control
// keeps its centre at the same relative place.
void PlaceAxis(int design_start, int design_extent, int design_parent, int parent,
               bool near_anchored, bool far_anchored, int* start, int* extent) {
  const int far_margin = design_parent - (design_start + design_extent);
  if (near_anchored && far_anchored) {
    *start = design_start;
    *extent = parent - design_start - far_margin;
  } else if (far_anchored) {
    *start = parent - far_margin - design_extent;
    *extent = design_extent;
  } else if (near_anchored) {
    *start = design_start;
    *extent = design_extent;
  } else {
    const int delta = parent - design_parent;
    *start = design_start + delta / 2;
    *extent = design_extent;
  }
  if (*extent < 0) *extent = 0;
}

}  // namespace

void FormAnchors::Add(QWidget* control, QRect design_rect, unsigned anchors) {
  control->setGeometry(design_rect);
  entries_.push_back({control, design_rect, anchors});
}

void FormAnchors::Apply(QSize client) const {
  for (const Entry& entry : entries_) {
    entry.control->setGeometry(
        Place(entry.design_rect, entry.anchors, design_client_, client));
  }
}

QRect FormAnchors::Place(QRect design_rect, unsigned anchors, QSize design_client,
                         QSize client) {
  int left = 0, width = 0, top = 0, height = 0;
  PlaceAxis(design_rect.left(), design_rect.width(), design_client.width(),
            client.width(), (anchors & kLeft) != 0, (anchors & kRight) != 0, &left,
            &width);
  PlaceAxis(design_rect.top(), design_rect.height(), design_client.height(),
            client.height(), (anchors & kTop) != 0, (anchors & kBottom) != 0, &top,
            &height);
  return QRect(left, top, width, height);
}
