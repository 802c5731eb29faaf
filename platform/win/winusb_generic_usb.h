// Opening the generic USB interface of a device by its interface path: the
// path opened as a file for overlapped I/O (CreateFileW with
// FILE_FLAG_OVERLAPPED, as the generic driver requires).
#pragma once

#include "platform/generic_usb.h"

namespace platform {

class WinUsbGenericUsb : public GenericUsb {
 public:
  std::unique_ptr<UsbDeviceFile> Open(const UnicodeString& path) override;
};

}  // namespace platform
