// The Windows backend against what Wine provides of the Windows API: the
// device-setup listing (no devices), files, error texts, the notification
// window and message boxes (these two need a display). Wine's generic USB
// driver is a stub that ends the process, so nothing here reaches a WinUSB
// call: the generic driver is only opened on a path that does not exist.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "dialog_watcher.h"
#include "platform/last_error.h"
#include "platform/message_box.h"
#include "platform/message_queue.h"
#include "platform/strings.h"
#include "platform/win/win_backend.h"
#include "platform/win/win_errors.h"
#include "platform/win/system_calls.h"
#include "platform/win/win_message_box.h"

// <windows.h> renames MessageBox to MessageBoxW; here it is the platform's.
#undef MessageBox

namespace platform {
namespace {

// The generic USB interface class the family's devices are bound to, and
// two classes nothing is bound to.
constexpr Guid kGenericClass = {0x3F005F44, 0x59A9, 0x4B94,
                                {0xB0, 0x2C, 0xD4, 0xCD, 0x4C, 0x38, 0x84, 0xCD}};
constexpr Guid kOtherClass = {0x1B1AF0C2, 0x7D3E, 0x4A51,
                              {0x9C, 0x11, 0x2E, 0x5B, 0x60, 0x71, 0x88, 0x03}};
constexpr Guid kUnwatchedClass = {0x6D0C4A8E, 0x0B57, 0x4F2A,
                                  {0xA3, 0x5E, 0x17, 0x42, 0x9D, 0xC6, 0x21, 0x90}};

TEST(WinListing, AClassWithoutDevicesListsNothing) {
  WinBackend backend;
  for (const Guid& interface_class : {kGenericClass, kOtherClass}) {
    std::vector<UnicodeString> paths{u"kept"};
    EXPECT_TRUE(backend.Listing().ListInterfaces(interface_class, &paths))
        << LastErrorText();
    EXPECT_EQ(paths, std::vector<UnicodeString>{u"kept"});
  }
}

TEST(WinErrors, TextsComeFromTheSystemOnOneLine) {
  const std::string text = win_errors::SystemText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_NE(text, ErrorCodeText(ERROR_FILE_NOT_FOUND + 1000000));
  // A code the system has no text for gets the platform's.
  EXPECT_EQ(win_errors::SystemText(0x2000FFFF), "Unknown error 536936447.");
}

// Both drivers open the interface path as a file; a path that does not
// exist fails there, with the system's code and text.
TEST(WinDrivers, OpeningAMissingPathReportsFileNotFound) {
  WinBackend backend;
  const UnicodeString path =
      u"\\\\?\\usb#vid_0000&pid_0000#kvr7-missing#"
      u"{3f005f44-59a9-4b94-b02c-d4cd4c3884cd}";
  struct Case {
    const char* driver;
    std::string expected_start;
    bool (*open)(WinBackend&, const UnicodeString&);
  } cases[] = {
      {"legacy", "Opening the legacy driver at ",
       [](WinBackend& b, const UnicodeString& p) {
         return b.Legacy().Open(p) != nullptr;
       }},
      {"generic", "Opening the USB device ",
       [](WinBackend& b, const UnicodeString& p) {
         return b.Usb().Open(p) != nullptr;
       }},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.open(backend, path)) << c.driver;
    EXPECT_EQ(GetLastError(), 2u) << c.driver;
    EXPECT_EQ(LastErrorText(), c.expected_start + Narrow(path) + " failed. " +
                                   win_errors::SystemText(2))
        << c.driver;
  }
}

// Keeps what the platform queue delivers to a window.
class RecordingTarget : public MessageTarget {
 public:
  struct Received {
    uintptr_t event;
    Guid interface_class;
    UnicodeString name;
  };
  void Dispatch(TMessage& message) override {
    ASSERT_EQ(message.Msg, WM_DEVICECHANGE);
    ASSERT_NE(message.LParam, nullptr);
    received.push_back(
        {message.WParam, message.LParam->classguid, message.LParam->name});
  }
  std::vector<Received> received;
};

// A device-change record as the system builds it.
std::vector<std::byte> DeviceInterfaceRecord(DWORD device_type,
                                             const Guid& interface_class,
                                             const std::u16string& name) {
  const std::size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                           (name.size() + 1) * sizeof(wchar_t);
  std::vector<std::byte> bytes(size);
  auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.data());
  record->dbcc_size = static_cast<DWORD>(size);
  record->dbcc_devicetype = device_type;
  record->dbcc_classguid = win::ToGUID(interface_class);
  std::memcpy(record->dbcc_name, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  return bytes;
}

class NotificationWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(backend.NotificationWindow(), nullptr)
        << "no window: the Windows backend's window tests need a display "
           "(run them under xvfb-run)";
    generic_handle = backend.Notifications().Register(&generic_window, kGenericClass);
    ASSERT_NE(generic_handle, nullptr) << LastErrorText();
    other_handle = backend.Notifications().Register(&other_window, kOtherClass);
    ASSERT_NE(other_handle, nullptr) << LastErrorText();
  }

  void TearDown() override {
    MessageQueue::Instance().Forget(&generic_window);
    MessageQueue::Instance().Forget(&other_window);
  }

  // Sends the message from another thread, as the system does, and pumps
  // on this (the window's) thread until it has been handled; then hands the
  // platform messages to the targets.
  void Deliver(uintptr_t event, const std::vector<std::byte>& record) {
    std::atomic<bool> handled{false};
    std::thread sender([&] {
      ::SendMessageW(static_cast<HWND>(backend.NotificationWindow()),
                     WM_DEVICECHANGE, event,
                     reinterpret_cast<LPARAM>(record.data()));
      handled = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!handled && std::chrono::steady_clock::now() < deadline) {
      backend.PumpNotifications();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    backend.PumpNotifications();
    sender.join();
    MessageQueue::Instance().DispatchPending();
  }

  WinBackend backend;
  RecordingTarget generic_window;
  RecordingTarget other_window;
  NotificationHandle generic_handle = nullptr;
  NotificationHandle other_handle = nullptr;
};

TEST_F(NotificationWindowTest, ArrivalsAndRemovalsReachTheWindowsOfTheirClass) {
  const std::u16string name =
      u"\\\\?\\USB#VID_1234&PID_0003#5&2A7C&0&2#{3f005f44-59a9-4b94-b02c-d4cd4c3884cd}";
  Deliver(DBT_DEVICEARRIVAL,
          DeviceInterfaceRecord(DBT_DEVTYP_DEVICEINTERFACE, kGenericClass, name));
  Deliver(DBT_DEVICEREMOVECOMPLETE,
          DeviceInterfaceRecord(DBT_DEVTYP_DEVICEINTERFACE, kGenericClass, name));
  Deliver(DBT_DEVICEARRIVAL,
          DeviceInterfaceRecord(DBT_DEVTYP_DEVICEINTERFACE, kOtherClass, u"other"));

  ASSERT_EQ(generic_window.received.size(), 2u);
  EXPECT_EQ(generic_window.received[0].event, DBT_DEVICEARRIVAL);
  EXPECT_EQ(generic_window.received[0].interface_class, kGenericClass);
  EXPECT_EQ(generic_window.received[0].name, name);  // as the system gave it
  EXPECT_EQ(generic_window.received[1].event, DBT_DEVICEREMOVECOMPLETE);
  ASSERT_EQ(other_window.received.size(), 1u);
  EXPECT_EQ(other_window.received[0].name, u"other");
}

TEST_F(NotificationWindowTest, OtherChangesAndRecordsAreIgnored) {
  struct Case {
    const char* what;
    uintptr_t event;
    std::vector<std::byte> record;
  } cases[] = {
      {"query before removal", DBT_DEVICEQUERYREMOVE,
       DeviceInterfaceRecord(DBT_DEVTYP_DEVICEINTERFACE, kGenericClass, u"a")},
      {"removal pending, not done", DBT_DEVICEREMOVEPENDING,
       DeviceInterfaceRecord(DBT_DEVTYP_DEVICEINTERFACE, kGenericClass, u"a")},
      {"handle record", DBT_DEVICEARRIVAL,
       DeviceInterfaceRecord(DBT_DEVTYP_HANDLE, kGenericClass, u"a")},
      {"class nobody registered", DBT_DEVICEARRIVAL,
       DeviceInterfaceRecord(DBT_DEVTYP_DEVICEINTERFACE, kUnwatchedClass, u"a")},
      {"record too small for a name", DBT_DEVICEARRIVAL,
       [] {
         auto r = DeviceInterfaceRecord(DBT_DEVTYP_DEVICEINTERFACE, kGenericClass, u"");
         reinterpret_cast<DEV_BROADCAST_HDR*>(r.data())->dbch_size =
             offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
         return r;
       }()},
  };
  for (const Case& c : cases) {
    Deliver(c.event, c.record);
    EXPECT_TRUE(generic_window.received.empty()) << c.what;
  }
  EXPECT_TRUE(other_window.received.empty());
}

TEST_F(NotificationWindowTest, ANameWithoutTerminatorEndsAtTheRecordsSize) {
  auto record = DeviceInterfaceRecord(DBT_DEVTYP_DEVICEINTERFACE, kGenericClass, u"abcd");
  auto* header = reinterpret_cast<DEV_BROADCAST_HDR*>(record.data());
  header->dbch_size -= 2 * sizeof(wchar_t);  // cuts "d" and the terminator
  Deliver(DBT_DEVICEARRIVAL, record);
  ASSERT_EQ(generic_window.received.size(), 1u);
  EXPECT_EQ(generic_window.received[0].name, u"abc");
}

TEST_F(NotificationWindowTest, AnEndedRegistrationHearsNothing) {
  EXPECT_TRUE(backend.Notifications().Unregister(generic_handle));
  SetLastError(0);
  EXPECT_FALSE(backend.Notifications().Unregister(generic_handle));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  Deliver(DBT_DEVICEARRIVAL,
          DeviceInterfaceRecord(DBT_DEVTYP_DEVICEINTERFACE, kGenericClass, u"a"));
  EXPECT_TRUE(generic_window.received.empty());
  EXPECT_EQ(backend.Notifications().Register(nullptr, kGenericClass), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WinMessageBox, ShowsTheTextAndReturnsTheButtonPressed) {
  SetMessageBoxSink(WindowsMessageBoxSink());
  const UnicodeString caption = u"KVR7 Firmware-Update";
  const UnicodeString text = u"Die Übertragung ist abgeschlossen. Bitte trennen Sie das Gerät.";
  wintest::DialogWatcher watcher(caption, 20000);
  const int pressed = MessageBox(text, caption, MB_OK | MB_ICONINFORMATION);
  std::u16string shown;
  const bool found = watcher.Wait(&shown);
  SetMessageBoxSink({});
  ASSERT_TRUE(found) << "no message box appeared (a display is needed)";
  EXPECT_EQ(pressed, IDOK);
  EXPECT_EQ(shown, text);
}

// While the UI thread waits for a device it answers what other threads send
// to its windows (so Windows never takes it for hung), but dispatches nothing
// posted: the program's own messages wait for its loop.
TEST(WinIoWait, AnswersSentMessagesAndDispatchesNothingPosted) {
  static int sent_handled = 0;
  static int posted_handled = 0;
  sent_handled = posted_handled = 0;
  constexpr UINT kSent = WM_APP + 1;
  constexpr UINT kPosted = WM_APP + 2;
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = [](HWND window, UINT message, WPARAM wparam,
                                LPARAM lparam) -> LRESULT {
    if (message == kSent) ++sent_handled;
    if (message == kPosted) ++posted_handled;
    return ::DefWindowProcW(window, message, wparam, lparam);
  };
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"KVR7IoWaitTest";
  ::RegisterClassExW(&window_class);
  HWND window = ::CreateWindowExW(0, L"KVR7IoWaitTest", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, ::GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(window, nullptr);
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(::PostMessageW(window, kPosted, 0, 0));
  std::atomic<bool> answered{false};
  std::thread other([&] {
    DWORD_PTR result = 0;
    answered = ::SendMessageTimeoutW(window, kSent, 0, 0, SMTO_NORMAL, 5000, &result) != 0;
    ::SetEvent(event);
  });
  EXPECT_EQ(win::sys::WaitForIo(event, 20000), WAIT_OBJECT_0);
  other.join();
  EXPECT_TRUE(answered) << "the window did not answer while the thread waited";
  EXPECT_EQ(sent_handled, 1);
  EXPECT_EQ(posted_handled, 0);
  ::ResetEvent(event);
  EXPECT_EQ(win::sys::WaitForIo(event, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  MSG message;
  while (::PeekMessageW(&message, window, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
  EXPECT_EQ(posted_handled, 1);
  ::CloseHandle(event);
  ::DestroyWindow(window);
}

}  // namespace
}  // namespace platform
