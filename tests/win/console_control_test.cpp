// kvr7-update.com's answer to Ctrl+C in its console: `watch` ends between
// its steps with its summary and status, as SIGINT ends it on Linux.
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

namespace {

TEST(ConsoleControlTest, CtrlCEndsWatchBetweenItsSteps) {
  // The program's output comes back through a pipe; its console is a new
  // one, which this test then joins to send the event.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  std::wstring command = L"\"" KV_UPDATE_CONSOLE_W L"\" watch";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                               CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &process));
  ::CloseHandle(write_end);
  // Not ended by itself: watch waits for devices until it is interrupted.
  EXPECT_EQ(::WaitForSingleObject(process.hProcess, 3000), static_cast<DWORD>(WAIT_TIMEOUT));
  ::FreeConsole();
  ASSERT_TRUE(::AttachConsole(process.dwProcessId));
  // Ctrl+C to every process of that console but this one.
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  EXPECT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
  const DWORD waited = ::WaitForSingleObject(process.hProcess, 20000);
  ::FreeConsole();
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 99);
  std::string output;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0)
    output.append(buffer, got);
  ::CloseHandle(read_end);
  ASSERT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0)) << output;
  DWORD status = 99;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  // The command ended itself: its summary and watch's status for a batch
  // without devices, not a process ended from outside.
  EXPECT_EQ(status, 0u) << output;
  EXPECT_NE(output.find("Summary: 0 updated, 0 not needed, 0 unsuitable, 0 failed"),
            std::string::npos)
      << output;
}

}  // namespace
