// Preloaded into kvr7-update by kv_first_paint_bench: notes when the
// window's first painted pixels go to the X server. Qt's xcb platform sends
// a backing store's pixels with one of three calls (shared memory, a plain
// image, or a copy from a pixmap); the first of them after the start is the
// first paint a user can see. The probe writes one line to the descriptor
// named by KV_FIRST_PAINT_FD:
//   <CLOCK_MONOTONIC at that call, ns> <the process's CPU time then, ns> <the call>
// and otherwise passes every call on unchanged. Nothing of the program is
// changed for the measurement.
#include <dlfcn.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

// Declared here rather than taken from xcb's headers: the probe only passes
// the arguments on, and the cookie is one 32-bit sequence number.
struct xcb_connection_t;
struct xcb_image_t;
struct xcb_void_cookie_t {
  unsigned int sequence;
};

namespace {

std::atomic<bool> reported{false};

int64_t Nanoseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void ReportFirstPaint(const char* call) {
  if (reported.exchange(true)) return;
  const int64_t wall = Nanoseconds(CLOCK_MONOTONIC);
  const int64_t cpu = Nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
  const char* fd_text = std::getenv("KV_FIRST_PAINT_FD");
  if (fd_text == nullptr) return;
  char line[96];
  const int length = std::snprintf(line, sizeof(line), "%lld %lld %s\n", (long long)wall,
                                   (long long)cpu, call);
  if (length > 0 && write(std::atoi(fd_text), line, size_t(length)) < 0) return;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) xcb_void_cookie_t xcb_shm_put_image(
    xcb_connection_t* c, uint32_t drawable, uint32_t gc, uint16_t total_width,
    uint16_t total_height, uint16_t src_x, uint16_t src_y, uint16_t src_width,
    uint16_t src_height, int16_t dst_x, int16_t dst_y, uint8_t depth, uint8_t format,
    uint8_t send_event, uint32_t shmseg, uint32_t offset) {
  using Function = xcb_void_cookie_t (*)(xcb_connection_t*, uint32_t, uint32_t, uint16_t,
                                         uint16_t, uint16_t, uint16_t, uint16_t, uint16_t,
                                         int16_t, int16_t, uint8_t, uint8_t, uint8_t, uint32_t,
                                         uint32_t);
  static const Function next = Next<Function>("xcb_shm_put_image");
  ReportFirstPaint("xcb_shm_put_image");
  return next(c, drawable, gc, total_width, total_height, src_x, src_y, src_width, src_height,
              dst_x, dst_y, depth, format, send_event, shmseg, offset);
}

__attribute__((visibility("default"))) xcb_void_cookie_t xcb_image_put(
    xcb_connection_t* c, uint32_t drawable, uint32_t gc, xcb_image_t* image, int16_t x,
    int16_t y, uint8_t left_pad) {
  using Function = xcb_void_cookie_t (*)(xcb_connection_t*, uint32_t, uint32_t, xcb_image_t*,
                                         int16_t, int16_t, uint8_t);
  static const Function next = Next<Function>("xcb_image_put");
  ReportFirstPaint("xcb_image_put");
  return next(c, drawable, gc, image, x, y, left_pad);
}

__attribute__((visibility("default"))) xcb_void_cookie_t xcb_copy_area(
    xcb_connection_t* c, uint32_t src_drawable, uint32_t dst_drawable, uint32_t gc,
    int16_t src_x, int16_t src_y, int16_t dst_x, int16_t dst_y, uint16_t width,
    uint16_t height) {
  using Function = xcb_void_cookie_t (*)(xcb_connection_t*, uint32_t, uint32_t, uint32_t,
                                         int16_t, int16_t, int16_t, int16_t, uint16_t,
                                         uint16_t);
  static const Function next = Next<Function>("xcb_copy_area");
  ReportFirstPaint("xcb_copy_area");
  return next(c, src_drawable, dst_drawable, gc, src_x, src_y, dst_x, dst_y, width, height);
}

}  // extern "C"
