// The simulator's own small window beside the updater: lists the simulated
// devices and lets the user plug, unplug and replug them, and define new
// ones of either driver class with another firmware version or board
// revision, so the whole flow, hot-plug included, can be tried without
// hardware. It only changes the simulated bus; the bus posts the
// device-change notifications the updater sees.
#pragma once

#include <QWidget>
#include <string>

namespace sim {
class SimBus;
}
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;

class SimulatorPanel : public QWidget {
 public:
  // A replugged device stays off the bus this long, in milliseconds.
  static constexpr uint32_t kReplugDelayMs = 1000;

  explicit SimulatorPanel(sim::SimBus& bus, QWidget* parent = nullptr);

  // Adds a device to the list (it must be defined on the bus already).
  void AddDeviceName(const std::string& name);
  // Re-reads whether each listed device is on the bus.
  void Refresh();

 private:
  std::string SelectedName() const;
  void PlugSelected();
  void UnplugSelected();
  void ReplugSelected();
  void AddAndPlug();
  std::string NextName() const;

  sim::SimBus& bus_;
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
