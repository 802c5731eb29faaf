// GoogleMock of the generic USB interface. The pipe operations the streaming
// buffers use (overlapped reads, abort, flush, reset, results) can be handed
// to a FakeWinUsbInterface, so stream commands run for real while the
// synchronous calls are checked exactly.
#pragma once

#include <gmock/gmock.h>

#include "platform/generic_usb.h"
#include "tests/winusb/fake_win_usb_interface.h"

namespace winusb_test {

class MockWinUsbInterface : public platform::WinUsbInterface {
 public:
  MOCK_METHOD(bool, GetDescriptor,
              (uint8_t, uint8_t, uint16_t, uint8_t*, uint32_t, uint32_t*),
              (override));
  MOCK_METHOD(bool, ControlTransfer,
              (const platform::UsbSetupPacket&, uint8_t*, uint32_t, uint32_t*),
              (override));
  MOCK_METHOD(bool, SetCurrentAlternateSetting, (uint8_t), (override));
  MOCK_METHOD(bool, GetCurrentAlternateSetting, (uint8_t*), (override));
  MOCK_METHOD(bool, QueryInterfaceSettings,
              (uint8_t, platform::UsbInterfaceDescriptor*), (override));
  MOCK_METHOD(bool, QueryPipe, (uint8_t, uint8_t, platform::PipeInformation*),
              (override));
  MOCK_METHOD(bool, ReadPipe,
              (uint8_t, uint8_t*, uint32_t, uint32_t*, platform::Overlapped*),
              (override));
  MOCK_METHOD(bool, WritePipe, (uint8_t, const uint8_t*, uint32_t, uint32_t*),
              (override));
  MOCK_METHOD(bool, AbortPipe, (uint8_t), (override));
  MOCK_METHOD(bool, ResetPipe, (uint8_t), (override));
  MOCK_METHOD(bool, FlushPipe, (uint8_t), (override));
  MOCK_METHOD(bool, GetOverlappedResult,
              (platform::Overlapped*, uint32_t*, bool), (override));

  // Overlapped reads, pipe controls and results go to `fake`.
  void DelegatePipeTo(FakeWinUsbInterface& fake) {
    using ::testing::_;
    using ::testing::Invoke;
    using ::testing::NotNull;
    ON_CALL(*this, ReadPipe(_, _, _, _, NotNull()))
        .WillByDefault(Invoke(&fake, &FakeWinUsbInterface::ReadPipe));
    ON_CALL(*this, AbortPipe).WillByDefault(Invoke(&fake, &FakeWinUsbInterface::AbortPipe));
    ON_CALL(*this, FlushPipe).WillByDefault(Invoke(&fake, &FakeWinUsbInterface::FlushPipe));
    ON_CALL(*this, ResetPipe).WillByDefault(Invoke(&fake, &FakeWinUsbInterface::ResetPipe));
    ON_CALL(*this, GetOverlappedResult)
        .WillByDefault(Invoke(&fake, &FakeWinUsbInterface::GetOverlappedResult));
  }
};

}  // namespace winusb_test
