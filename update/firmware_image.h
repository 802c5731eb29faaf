// The firmware image the updater carries, compiled in as a constant byte
// array. It is generated at build time (firmware/gen_image.cpp) and comes
// from one of two libraries: kvr7_firmware_placeholder (a deterministic
// stand-in with a readable header, used by the simulator and the tests) or
// kvr7_firmware_vendor (the vendor's enciphered image, for kvr7-update when
// the build is given one). A program links exactly one of them.
//
// The update engine never reads the content: it sends the image unchanged,
// the first 64 bytes as the header and the rest as the bulk body.
#pragma once

#include <cstdint>

// The image's bytes; kvr7_firmware_image_size (64976) of them.
extern const uint8_t kvr7_firmware_image[];
// Length of kvr7_firmware_image in bytes.
extern const int32_t kvr7_firmware_image_size;
