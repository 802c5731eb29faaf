# KVR7_USB_VENDOR_ID_HEX: KVR7_USB_VENDOR_ID as four lower-case hex digits
# ("1a2b", the way sysfs writes idVendor), or empty when it is not set.
# Accepts "1a2b", "1A2B" or "0x1a2b"; anything else stops the configuration.
set(KVR7_USB_VENDOR_ID_HEX "")
if(KVR7_USB_VENDOR_ID)
  string(TOLOWER "${KVR7_USB_VENDOR_ID}" KVR7_USB_VENDOR_ID_HEX)
  string(REGEX REPLACE "^0x" "" KVR7_USB_VENDOR_ID_HEX "${KVR7_USB_VENDOR_ID_HEX}")
  if(NOT KVR7_USB_VENDOR_ID_HEX MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
    message(FATAL_ERROR "KVR7_USB_VENDOR_ID must be a USB vendor ID of four hex "
                        "digits, got '${KVR7_USB_VENDOR_ID}'")
  endif()
endif()
