// The simulator's own small window beside the updater: lists the simulated
// devices and lets the user plug, unplug and replug them, and define new
// ones of either driver class with another firmware version or board
// revision, so the whole flow, hot-plug included, can be tried without
// hardware. It only changes the simulated bus; the bus posts the
// device-change notifications the updater sees. The list follows the bus's
// arrivals and removals (also a restarted device leaving and returning) as
// they happen: no polling.
#pragma once

#include <QRect>
#include <QSize>
#include <QWidget>
#include <atomic>
#include <memory>
#include <string>

namespace sim {
class BusEventHub;
class SimBus;
}  // namespace sim
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;

class SimulatorPanel : public QWidget {
 public:
  // A replugged device stays off the bus this long, in milliseconds.
  static constexpr uint32_t kReplugDelayMs = 1000;

  // `bus` must outlive the panel.
  explicit SimulatorPanel(sim::SimBus& bus, QWidget* parent = nullptr);
  ~SimulatorPanel() override;

  // Adds a device to the list (it must be defined on the bus already).
  void AddDeviceName(const std::string& name);
  // Re-reads whether each listed device is on the bus.
  void Refresh();

  // Moves `window` (the updater's) and this panel side by side on the
  // window's screen, so the panel covers none of the window; the window
  // shrinks to the screen's work area when it is larger. `keep_clear` is
  // the height of the band at the window's bottom (its client area) that
  // the panel never covers, the update button's row and the status strip.
  void PlaceBeside(QWidget& window, int keep_clear = 0);

  // Where the two frames go in the screen's work area `available`: side by
  // side and centred when both fit; else the panel narrowed to the room
  // beside the window, down to `panel_min_width`; else the panel below the
  // window; else, when the screen is too small for any of that, the window
  // at the work area's bottom and the panel at its top right edge, cut off
  // above the window's bottom band of `keep_clear` px. The window is never
  // larger than the work area. Pure; sizes and rectangles are frames.
  struct Arrangement {
    QRect window;
    QRect panel;
  };
  static Arrangement Arrange(QSize window, QSize panel, int panel_min_width, QRect available,
                             int keep_clear = 0);

 private:
  std::string SelectedName() const;
  void PlugSelected();
  void UnplugSelected();
  void ReplugSelected();
  void AddAndPlug();
  std::string NextName() const;
  // Any thread: a Refresh() on the panel's thread, once for a burst.
  void RefreshSoon();

  sim::SimBus& bus_;
  std::shared_ptr<sim::BusEventHub> bus_events_;
  int bus_listener_ = 0;
  std::atomic<bool> refresh_posted_{false};
  QListWidget* devices_;
  QPushButton* plug_;
  QPushButton* unplug_;
  QPushButton* replug_;
  QComboBox* class_;
  QLineEdit* firmware_;
  QSpinBox* board_revision_;
  QLineEdit* product_;
  QPushButton* add_;
};
