/*
 * Shows the devices of a simulated bus and turns button clicks into calls on it. Each list row
 * stores only a device name; Refresh() looks everything else up on the bus by that name, so the
 * bus holds the one true state. Clicks change the bus and refresh at once, while bus events, from
 * whatever thread, go through RefreshSoon() to a queued refresh. Separately, Arrange() computes
 * where the updater's window and the panel go, and PlaceBeside() applies the result.
 */
#include "app/qt/simulator_panel.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

#include "app/qt/event_loop_bridge.h"
#include "app/core/language.h"
#include "platform/sim/bus_event_hub.h"
#include "platform/sim/sim_bus.h"
#include "sim/device_config.h"
#include "sim/firmware_model.h"

namespace {

// Item data holding the device's name, its key on the bus. The visible text is rebuilt by
// Refresh() and is not parsed back.
constexpr int kNameRole = Qt::UserRole;
// Space between the updater's window and the panel, in px.
constexpr int kGap = 16;
// What a window manager adds around a window (borders, title bar), in px;
// a window's frame is not known before it is shown.
const QSize kDecoration(16, 40);
// AddAndPlug() narrows the spin box's value to uint8_t; this limit keeps that lossless.
constexpr int kMaxBoardRevision = 255;
// Limits digits, not values: "999.1.1" matches and is refused later by ParseVersion().
const char* const kVersionPattern = R"(^\d{1,3}\.\d{1,3}\.\d{1,9}$)";
const char* const kProductPattern = R"(^(0x[0-9a-fA-F]{1,4}|\d{1,5})$)";

const char* ClassName(sim::InterfaceClass interface_class) {
  switch (interface_class) {
    case sim::InterfaceClass::kLegacy: return Tr("alter Treiber");
    case sim::InterfaceClass::kWinUsb: return "WinUSB";
    case sim::InterfaceClass::kAltLegacy: return Tr("alt. alter Treiber");
  }
  return "?";
}

// Writes *version only after all three parts pass, so a false return leaves it untouched.
// "2.1.400" gives 2, 1 and 400; "256.0.1" fails because major must fit in 8 bits. The check is
// needed despite the field's validator, which lets an incomplete text such as "2.1." stand in the
// field.
bool ParseVersion(const QString& text, sim::Version* version) {
  const QStringList parts = text.split('.');
  if (parts.size() != 3) return false;
  bool ok_major = false, ok_minor = false, ok_build = false;
  const uint major = parts[0].toUInt(&ok_major);
  const uint minor = parts[1].toUInt(&ok_minor);
  const ulong build = parts[2].toULong(&ok_build);
  // ulong has 64 bits on some platforms, so the build is checked against 32 bits before the cast
  // below could cut it.
  if (!ok_major || !ok_minor || !ok_build || major > 255 || minor > 255 ||
      build > 0xFFFFFFFFul) {
    return false;
  }
  version->major = static_cast<uint8_t>(major);
  version->minor = static_cast<uint8_t>(minor);
  version->build = static_cast<uint32_t>(build);
  return true;
}

}  // namespace

SimulatorPanel::SimulatorPanel(sim::SimBus& bus, QWidget* parent)
    : QWidget(parent), bus_(bus) {
  setWindowTitle(QString::fromUtf8(Tr("KVR7-Simulator")));

  devices_ = new QListWidget(this);
  plug_ = new QPushButton(QString::fromUtf8(Tr("Anstecken")), this);
  unplug_ = new QPushButton(QString::fromUtf8(Tr("Abziehen")), this);
  replug_ = new QPushButton(QString::fromUtf8(Tr("Neu anstecken")), this);
  auto* device_buttons = new QHBoxLayout;
  device_buttons->addWidget(plug_);
  device_buttons->addWidget(unplug_);
  device_buttons->addWidget(replug_);

  auto* new_device = new QGroupBox(QString::fromUtf8(Tr("Neues simuliertes Gerät")), this);
  class_ = new QComboBox(new_device);
  class_->addItem("WinUSB", static_cast<int>(sim::InterfaceClass::kWinUsb));
  class_->addItem(QString::fromUtf8(Tr("Alter Treiber")),
                  static_cast<int>(sim::InterfaceClass::kLegacy));
  class_->addItem(QString::fromUtf8(Tr("Alt. alter Treiber")),
                  static_cast<int>(sim::InterfaceClass::kAltLegacy));
  firmware_ = new QLineEdit("2.1.400", new_device);
  firmware_->setValidator(new QRegularExpressionValidator(
      QRegularExpression(kVersionPattern), firmware_));
  board_revision_ = new QSpinBox(new_device);
  board_revision_->setRange(0, kMaxBoardRevision);
  board_revision_->setValue(6);
  product_ = new QLineEdit("3", new_device);
  product_->setValidator(new QRegularExpressionValidator(
      QRegularExpression(kProductPattern), product_));
  add_ = new QPushButton(QString::fromUtf8(Tr("Hinzufügen und anstecken")), new_device);
  auto* form = new QFormLayout(new_device);
  form->addRow(QString::fromUtf8(Tr("Treiberklasse")), class_);
  form->addRow("Firmware", firmware_);
  form->addRow(QString::fromUtf8(Tr("Platinenrevision")), board_revision_);
  form->addRow("idProduct", product_);
  form->addRow(add_);

  // The controls scroll vertically in the panel: where the screen leaves
  // the panel less height than they need (a small or scaled screen), the
  // panel is cut short instead of covering the updater's button row.
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->addWidget(new QLabel(QString::fromUtf8(Tr("Simulierte Geräte")), content));
  layout->addWidget(devices_);
  layout->addLayout(device_buttons);
  layout->addWidget(new_device);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  // The scroll area takes ownership of content, which was created without a parent. Its layout is
  // already set, as setWidget() needs.
  scroll->setWidget(content);
  // With the horizontal bar switched off, anything wider than the view could not be reached, so
  // the minimum width covers the controls plus the vertical bar.
  scroll->setMinimumWidth(content->minimumSizeHint().width() +
                          scroll->verticalScrollBar()->sizeHint().width());
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);

  // Exceptions never cross Qt's event loop: each handler runs guarded.
  connect(plug_, &QPushButton::clicked, this,
          [this] { EventLoopBridge::Guard([this] { PlugSelected(); }); });
  connect(unplug_, &QPushButton::clicked, this,
          [this] { EventLoopBridge::Guard([this] { UnplugSelected(); }); });
  connect(replug_, &QPushButton::clicked, this,
          [this] { EventLoopBridge::Guard([this] { ReplugSelected(); }); });
  connect(add_, &QPushButton::clicked, this,
          [this] { EventLoopBridge::Guard([this] { AddAndPlug(); }); });
  resize(380, 380);

  // The shared pointer keeps the hub alive until the destructor has removed the listener.
  // Registration comes last because an event may arrive from another thread straight away.
  bus_events_ = bus_.events();
  bus_listener_ = bus_events_->Add([this](const sim::BusEvent&) { RefreshSoon(); });
}

SimulatorPanel::~SimulatorPanel() {
  // Waits for a delivery in progress; a refresh already queued is dropped
  // with the panel.
  bus_events_->Remove(bus_listener_);
}

// Bus events come from whatever thread changed the bus, with the bus's lock
// held: the list is read afterwards, from the panel's own thread.
void SimulatorPanel::RefreshSoon() {
  // exchange() returns the old value: true means a refresh is already queued and will see this
  // change too.
  if (refresh_posted_.exchange(true)) return;
  // Queued even when the event comes from the panel's own thread, as after a click; a direct call
  // would read the bus in the middle of the delivery.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the bus is read: a change that arrives during Refresh() then queues
        // another one. Cleared afterwards, that change could be missed.
        refresh_posted_.store(false);
        EventLoopBridge::Guard([this] { Refresh(); });
      },
      Qt::QueuedConnection);
}

void SimulatorPanel::AddDeviceName(const std::string& name) {
  // Constructing the item with the list appends it and gives the list ownership. It has no text
  // until the Refresh() below.
  auto* item = new QListWidgetItem(devices_);
  item->setData(kNameRole, QString::fromStdString(name));
  devices_->setCurrentItem(item);
  Refresh();
}

void SimulatorPanel::Refresh() {
  for (int row = 0; row < devices_->count(); ++row) {
    QListWidgetItem* item = devices_->item(row);
    const std::string name = item->data(kNameRole).toString().toStdString();
    const sim::FirmwareModel* model = bus_.Find(name);
    // A name the bus does not know keeps its row and its last text.
    if (model == nullptr) continue;
    const sim::DeviceConfig& config = model->config();
    // The first arg() call fills %1 to %3 together, and each later one fills the lowest number
    // left. The product is padded to four hex digits, so 3 reads "0x0003".
    const QString text =
        QString::fromUtf8(Tr("%1: %2, Firmware %3, Rev. %4, PID 0x%5, %6"))
            .arg(QString::fromStdString(name), QString::fromUtf8(ClassName(config.interface_class)),
                 QString::fromStdString(config.firmware.ToString()))
            .arg(config.board_revision)
            .arg(config.id_product, 4, 16, QChar('0'))
            .arg(QString::fromUtf8(bus_.IsPlugged(name) ? Tr("angesteckt") : Tr("abgezogen")));
    if (item->text() != text) item->setText(text);
  }
}

// An empty string means that no row is current; the button handlers then do nothing.
std::string SimulatorPanel::SelectedName() const {
  const QListWidgetItem* item = devices_->currentItem();
  return item ? item->data(kNameRole).toString().toStdString() : std::string();
}

void SimulatorPanel::PlugSelected() {
  const std::string name = SelectedName();
  // Asks the bus, not the row's text, which may lag behind while a refresh is queued.
  if (name.empty() || bus_.IsPlugged(name)) return;
  bus_.Plug(name);
  Refresh();
}

void SimulatorPanel::UnplugSelected() {
  const std::string name = SelectedName();
  if (name.empty() || !bus_.IsPlugged(name)) return;
  bus_.Unplug(name);
  Refresh();
}

void SimulatorPanel::ReplugSelected() {
  const std::string name = SelectedName();
  if (name.empty()) return;
  // A device that is already off skips the unplugging but is still plugged in after the delay. The
  // row shows it as off until its arrival event triggers a refresh.
  if (bus_.IsPlugged(name)) bus_.Unplug(name);
  bus_.PlugAfter(name, kReplugDelayMs);
  Refresh();
}

void SimulatorPanel::AddAndPlug() {
  sim::DeviceConfig config;
  if (!ParseVersion(firmware_->text(), &config.firmware)) {
    QMessageBox::warning(this, windowTitle(),
                         QString::fromUtf8(Tr("Die Firmware muss Haupt.Neben.Build sein.")));
    return;
  }
  bool ok = false;
  // Base 0 follows C's prefixes: "0x1F" is 31, "31" is decimal and "010" is octal 8. "08"
  // therefore fails, and "99999" passes the validator but not the 16-bit check.
  const uint product = product_->text().toUInt(&ok, 0);
  if (!ok || product > 0xFFFF) {
    QMessageBox::warning(this, windowTitle(),
                         QString::fromUtf8(Tr("idProduct muss eine 16-Bit-Zahl sein.")));
    return;
  }
  // Both inputs have passed by now, so refused input leaves the bus unchanged. The order matters:
  // the device must be defined before it is plugged by name, and the row comes last so that its
  // refresh finds the model.
  config.name = NextName();
  config.interface_class = static_cast<sim::InterfaceClass>(class_->currentData().toInt());
  config.board_revision = static_cast<uint8_t>(board_revision_->value());
  config.id_product = static_cast<uint16_t>(product);
  bus_.Add(config);
  bus_.Plug(config.name);
  AddDeviceName(config.name);
}

// "a", "b", ... "z", then "d27", "d28", ...
std::string SimulatorPanel::NextName() const {
  // Takes the first name the bus cannot find; unplugged devices still count as taken. Index 25
  // gives "z" and index 26 gives "d27", which cannot clash with the single letter "d".
  for (int index = 0;; ++index) {
    const std::string name =
        index < 26 ? std::string(1, static_cast<char>('a' + index)) : "d" + std::to_string(index + 1);
    if (bus_.Find(name) == nullptr) return name;
  }
}

// ---- placement beside the updater's window ---------------------------------------

SimulatorPanel::Arrangement SimulatorPanel::Arrange(QSize window, QSize panel,
                                                    int panel_min_width, QRect available,
                                                    int keep_clear) {
  Arrangement placed;
  window = window.boundedTo(available.size());
  // Example with a 680x500 window, a 396x420 panel and a 1920x1040 work area at 0,0: beside is 680
  // + 16 + 396 = 1092, left is 414, top is 270, and the panel starts at x = 1110.
  const int beside = window.width() + kGap + panel.width();
  const int top = available.top() + std::max(0, (available.height() - window.height()) / 2);
  if (beside <= available.width()) {
    const int left = available.left() + (available.width() - beside) / 2;
    placed.window = QRect(QPoint(left, top), window);
    placed.panel = QRect(QPoint(left + window.width() + kGap, top), panel);
    return placed;
  }
  placed.window = QRect(QPoint(available.left(), top), window);
  // QRect::right() is the last pixel inside, hence each + 1. In a work area 1000 px wide, a 680 px
  // window leaves 1000 - 696 = 304 px for the panel.
  const int room = available.right() + 1 - (placed.window.right() + 1 + kGap);
  if (room >= panel_min_width) {
    placed.panel = QRect(placed.window.right() + 1 + kGap, top, room, panel.height());
    return placed;
  }
  // With heights 500 and 420 the stack is 936 px; in 1040 px the window starts at y = 52 and the
  // panel at 568.
  const int stacked = window.height() + kGap + panel.height();
  if (stacked <= available.height()) {
    const int left = available.left() + std::max(0, (available.width() - window.width()) / 2);
    placed.window = QRect(QPoint(left, available.top() + (available.height() - stacked) / 2),
                          window);
    placed.panel = QRect(QPoint(left, placed.window.bottom() + 1 + kGap), panel);
    return placed;
  }
  placed.window = QRect(QPoint(available.left(), available.bottom() + 1 - window.height()), window);
  // The panel may now overlap the window, but only above the band. With a work area and window
  // both 500 px high and keep_clear 90, 500 - 90 - 16 = 394 px remain, so a 420 px panel is cut to
  // 394. The floor of 1 below keeps the height positive when nothing remains.
  const int above_band = placed.window.bottom() + 1 - keep_clear - kGap - available.top();
  const QSize cut(std::min(panel.width(), available.width()),
                  std::max(1, std::min(panel.height(), above_band)));
  placed.panel = QRect(QPoint(available.right() + 1 - cut.width(), available.top()), cut);
  return placed;
}

void SimulatorPanel::PlaceBeside(QWidget& window, int keep_clear) {
  const QScreen* screen = window.screen();
  if (screen == nullptr) return;
  // Arrange() works on frames, so the allowance is added to both client sizes here and taken off
  // again before resizing.
  const Arrangement placed =
      Arrange(window.size() + kDecoration, size() + kDecoration,
              minimumSizeHint().width() + kDecoration.width(), screen->availableGeometry(),
              // The band is counted from the frame's bottom; where the
              // window has no frame (no window manager) the client reaches
              // the frame's place, so the whole allowance is kept clear.
              keep_clear + kDecoration.height());
  // A top-level widget's position is its frame's.
  const QSize client = placed.window.size() - kDecoration;
  if (client != window.size()) {
    // The minimum must drop first, since resize() does not go below it. The sizes differ only when
    // Arrange() had to shrink the window to the work area.
    window.setMinimumSize(window.minimumSize().boundedTo(client));
    window.resize(client);
  }
  window.move(placed.window.topLeft());
  resize(placed.panel.size() - kDecoration);
  move(placed.panel.topLeft());
}
