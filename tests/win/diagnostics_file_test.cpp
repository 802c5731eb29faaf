// The window programs' diagnostics: standard error captured line by line
// into a bounded, rotated file.
#include "app/win32/diagnostics_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <windows.h>

namespace fs = std::filesystem;

namespace {

std::string Contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class DiagnosticsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    directory_ = fs::temp_directory_path() / L"kvr7-diagnostics-test" / info->name();
    fs::remove_all(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }
  fs::path directory_;
};

// The folder is made on the first line (it does not exist on a first run);
// a full file is rotated to .1 and a new one begun, so the newest line is
// always kept and at most twice the bound is on disk.
TEST_F(DiagnosticsFileTest, MakesItsFolderAndRotatesAtTheBound) {
  DiagnosticsFile file(directory_ / L"kvr7-update" / L"diagnostics.log", 64);
  // 23 bytes a line with its line end: two fit in 64, a third does not.
  auto line = [](int i) { return std::string(20, 'a') + std::to_string(i); };
  ASSERT_TRUE(file.AppendLine(line(0)));
  ASSERT_TRUE(file.AppendLine(line(1)));
  EXPECT_EQ(Contents(file.path()), line(0) + "\r\n" + line(1) + "\r\n");
  EXPECT_FALSE(fs::exists(file.RotatedPath()));
  ASSERT_TRUE(file.AppendLine(line(2)));
  EXPECT_EQ(Contents(file.RotatedPath()), line(0) + "\r\n" + line(1) + "\r\n");
  EXPECT_EQ(Contents(file.path()), line(2) + "\r\n");
  ASSERT_TRUE(file.AppendLine(line(3)));
  ASSERT_TRUE(file.AppendLine(line(4)));
  // The older rotation is replaced: never more than two files.
  EXPECT_EQ(Contents(file.RotatedPath()), line(2) + "\r\n" + line(3) + "\r\n");
  EXPECT_EQ(Contents(file.path()), line(4) + "\r\n");
}

// A path that is a folder, not a regular file, is not written to.
TEST_F(DiagnosticsFileTest, RefusesWhatIsNotARegularFile) {
  const fs::path path = directory_ / L"diagnostics.log";
  fs::create_directories(path);
  DiagnosticsFile file(path);
  EXPECT_FALSE(file.AppendLine("lost"));
  EXPECT_FALSE(DiagnosticsFile(fs::path()).AppendLine("nowhere"));
}

// What the program writes to standard error, through std::cerr or stdio,
// ends up in the file, the last line also without its line end, and
// standard error is given back afterwards.
TEST_F(DiagnosticsFileTest, CapturesStandardErrorUntilItEnds) {
  const fs::path path = directory_ / L"diagnostics.log";
  {
    DiagnosticsCapture capture{DiagnosticsFile(path)};
    ASSERT_TRUE(capture.active());
    std::cerr << "Verlauf kann nicht geschrieben werden: Zugriff verweigert\n";
    std::fprintf(stderr, "[Info KVR7] line %d\n", 2);
    std::cerr << "no line end";
  }
  EXPECT_EQ(Contents(path),
            "Verlauf kann nicht geschrieben werden: Zugriff verweigert\r\n"
            "[Info KVR7] line 2\r\nno line end\r\n");
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  EXPECT_NE(error, INVALID_HANDLE_VALUE);
  std::cerr << "";  // still writable
  EXPECT_TRUE(std::cerr.good());
}

}  // namespace
