# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE): a
# Debian package without the udev rules would install a program that finds
# no device while its description promised the rules.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_KVR7_USB_VENDOR_ID)
  if(NOT CPACK_KVR7_WITHOUT_RULES)
    message(FATAL_ERROR
      "kvr7-update: no Debian package without the udev rules. Configure with "
      "-DKVR7_USB_VENDOR_ID=<four hex digits>: the family's USB vendor ID, not part of "
      "this repository (the idVendor that `lsusb` shows for a plugged-in device, or the "
      "maker's documentation). A package without rules on purpose: "
      "cpack -D CPACK_KVR7_WITHOUT_RULES=ON.")
  endif()
  set(CPACK_PACKAGE_DESCRIPTION
    "Brings the firmware of a Kalvoro R7 or R7M device connected by USB up to the\n"
    "release the updater carries, with a window that checks the device and\n"
    "reports every step.\n"
    ".\n"
    "This package has no udev rules (it was built without the family's USB\n"
    "vendor ID): without rules installed separately the program finds no device.")
  string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
endif()
