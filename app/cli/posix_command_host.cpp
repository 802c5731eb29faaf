#include "app/cli/posix_command_host.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <iterator>

#include "app/core/history_file.h"
#include "platform/backend.h"
#include "platform/message_queue.h"

namespace {

// Set by the signal handler; read by the commands between their steps.
volatile sig_atomic_t g_interrupted = 0;
// The handler writes a byte here so that a wait in poll() returns at once.
int g_wake_pipe[2] = {-1, -1};

extern "C" void OnInterrupt(int) {
  g_interrupted = 1;
  const int saved = errno;
  if (g_wake_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(g_wake_pipe[1], &byte, 1);
  }
  errno = saved;
}

// Ctrl+C, Ctrl+\ (SIGQUIT), a termination, and the terminal going away (a
// closed window or a dropped SSH session): each one only asks the command to
// end between its steps. A hang-up that ended the program by default in the middle of an
// update would leave the device half written. A signal the program was
// started with ignored stays ignored: `nohup kvr7-update watch` goes on
// after the terminal closes, and a background job of a shell ignores Ctrl+C.
constexpr int kInterrupts[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
struct sigaction g_previous[std::size(kInterrupts)];
struct sigaction g_previous_pipe;

void CatchInterrupts() {
  g_interrupted = 0;
  if (pipe2(g_wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) g_wake_pipe[0] = g_wake_pipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a question waiting on the terminal ends with the signal.
  action.sa_flags = 0;
  for (size_t k = 0; k < std::size(kInterrupts); ++k) {
    sigaction(kInterrupts[k], nullptr, &g_previous[k]);
    if (g_previous[k].sa_handler != SIG_IGN) sigaction(kInterrupts[k], &action, nullptr);
  }
  // A reader of the output that goes away (`watch --json | head`) must not
  // end the program in the middle of an update: writes fail instead.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &g_previous_pipe);
}

void RestoreInterrupts() {
  for (size_t k = 0; k < std::size(kInterrupts); ++k)
    sigaction(kInterrupts[k], &g_previous[k], nullptr);
  sigaction(SIGPIPE, &g_previous_pipe, nullptr);
  for (int& fd : g_wake_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void DrainWakePipe() {
  if (g_wake_pipe[0] < 0) return;
  char bytes[16];
  while (read(g_wake_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

// A standard descriptor the program was started without is taken by
// /dev/null, read-only: a file the command opens (the history) can never
// become standard output, and writes to a closed output still fail.
void ReserveStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace

PosixCommandHost::PosixCommandHost(std::unique_ptr<platform::Backend> backend,
                                   int notification_fd, std::function<void()> poll_notifications)
    : backend_(std::move(backend)),
      notification_fd_(notification_fd),
      poll_notifications_(std::move(poll_notifications)) {
  platform::Install(backend_.get());
  platform::MessageQueue::Instance().SetPumpHook(poll_notifications_);
  CatchInterrupts();
}

PosixCommandHost::~PosixCommandHost() {
  RestoreInterrupts();
  platform::MessageQueue::Instance().SetPumpHook({});
  platform::Install(nullptr);
}

void PosixCommandHost::WaitForNotifications(uint32_t timeout_ms) {
  pollfd watched[2];
  nfds_t count = 0;
  if (g_wake_pipe[0] >= 0) watched[count++] = pollfd{g_wake_pipe[0], POLLIN, 0};
  if (notification_fd_ >= 0) watched[count++] = pollfd{notification_fd_, POLLIN, 0};
  if (!Interrupted()) poll(watched, count, static_cast<int>(timeout_ms));
  DrainWakePipe();
  if (poll_notifications_) poll_notifications_();
}

bool PosixCommandHost::Interrupted() const { return g_interrupted != 0; }

std::unique_ptr<CommandHost> CreateDeviceCommandHost() {
  return CreateDeviceCommandHost(platform::CreateBackend());
}

std::unique_ptr<CommandHost> CreateDeviceCommandHost(std::unique_ptr<platform::Backend> backend) {
  platform::Backend* installed = backend.get();
  const int fd = installed->NotificationFd();
  return std::make_unique<PosixCommandHost>(
      std::move(backend), fd, [installed] { installed->PumpNotifications(); });
}

CommandEnvironment StandardCommandEnvironment() {
  ReserveStandardDescriptors();
  CommandEnvironment environment;
  environment.out = &std::cout;
  environment.err = &std::cerr;
  environment.in = &std::cin;
  environment.in_is_terminal = isatty(STDIN_FILENO) == 1;
  environment.err_is_terminal = isatty(STDERR_FILENO) == 1;
  environment.make_host = [] { return CreateDeviceCommandHost(); };
  environment.history_file = HistoryFile::DefaultPath();
  return environment;
}
