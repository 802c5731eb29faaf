// What the updater decides by: the firmware release it carries, the
// family's product IDs and the board revision its image is for. The window's
// check, the command line's listing and the program's --version all read
// these, so they cannot disagree.
#pragma once

#include <cstdint>

namespace carried {

// The release compiled into the program: 2.2.512 of 05.09.2024. A device on
// it or later needs no update; the update must leave the device on it.
inline constexpr uint8_t kMajor = 2;
inline constexpr uint8_t kMinor = 2;
inline constexpr uint32_t kBuild = 512;
inline constexpr const char* kVersionText = "2.2.512";
inline constexpr const char* kDateText = "05.09.2024";

// Product IDs of the Kalvoro R7 family; any other product is foreign.
inline constexpr int kAcceptedProductIds[] = {3, 5, 6, 7};

// The board revision the image (and its swap procedure) is for.
inline constexpr int32_t kSwapBoardRevision = 6;

inline constexpr bool IsAcceptedProduct(int product_id) {
  for (int accepted : kAcceptedProductIds) {
    if (product_id == accepted) return true;
  }
  return false;
}

}  // namespace carried
