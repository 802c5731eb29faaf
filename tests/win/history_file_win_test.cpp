// The history file on Windows, under Wine: where it lives, and the same
// rules as on POSIX: never through a link (a reparse point), nothing but a
// regular file, a torn last line ended, rotation past its size.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/history_file.h"

namespace {

namespace fs = std::filesystem;

std::string Contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::vector<std::string> Lines(const HistoryFile& file) {
  std::vector<std::string> lines;
  std::string error;
  EXPECT_TRUE(file.ForEachLine(
      [&lines](const std::string* line) { lines.push_back(line ? *line : "(too long)"); },
      &error))
      << error;
  return lines;
}

class HistoryFileWinTest : public ::testing::Test {
 protected:
  HistoryFileWinTest()
      : dir_(fs::temp_directory_path() / "kvr7_history_win_test" /
             testing::UnitTest::GetInstance()->current_test_info()->name()) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~HistoryFileWinTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path path() const { return dir_ / "kvr7-update" / "history.jsonl"; }

  fs::path dir_;
};

TEST_F(HistoryFileWinTest, LivesInTheLocalApplicationData) {
  const std::wstring local = (dir_ / "Local").wstring();
  ASSERT_EQ(_wputenv_s(L"LOCALAPPDATA", local.c_str()), 0);
  EXPECT_EQ(HistoryFile::DefaultPath(), fs::path(local) / "kvr7-update" / "history.jsonl");
  ASSERT_EQ(_wputenv_s(L"LOCALAPPDATA", L""), 0);
  EXPECT_EQ(HistoryFile::DefaultPath(), fs::path());
  std::string error;
  EXPECT_FALSE(HistoryFile(HistoryFile::DefaultPath()).Append("{}", &error));
  EXPECT_NE(error.find("LOCALAPPDATA"), std::string::npos) << error;
}

TEST_F(HistoryFileWinTest, AppendsEndsATornLineAndRotates) {
  const HistoryFile file(path(), /*rotate_bytes=*/40);
  std::string error;
  ASSERT_TRUE(file.Append(R"({"n":0})", &error)) << error;  // makes the directory
  { std::ofstream(path(), std::ios::binary | std::ios::app) << R"({"n)"; }
  for (int k = 1; k <= 5; ++k) {
    ASSERT_TRUE(file.Append(R"({"n":)" + std::to_string(k) + "}", &error)) << error;
  }
  EXPECT_EQ(Contents(file.rotated_path()),
            "{\"n\":0}\n{\"n\n{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":4}\n");
  EXPECT_EQ(Contents(path()), "{\"n\":5}\n");
  EXPECT_EQ(Lines(file), (std::vector<std::string>{"{\"n\":0}", "{\"n", "{\"n\":1}", "{\"n\":2}",
                                                   "{\"n\":3}", "{\"n\":4}", "{\"n\":5}"}));
}

// A directory where the file should be, and a link to someone else's file
// (where the system lets the test make one): refused, nothing written.
TEST_F(HistoryFileWinTest, RefusesLinksAndWhatIsNotARegularFile) {
  fs::create_directories(path());
  std::string error;
  EXPECT_FALSE(HistoryFile(path()).Append("{}", &error));
  EXPECT_NE(error.find("keine gewöhnliche Datei"), std::string::npos) << error;
  fs::remove(path());

  const fs::path outside = dir_ / "outside.conf";
  { std::ofstream(outside, std::ios::binary) << "someone else's\n"; }
  // Wine makes its symbolic links as host links and reports them as plain
  // files, handle and attributes alike: there the refusal cannot be seen.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine shows no reparse point for a symbolic link";
  }
  if (!CreateSymbolicLinkW(path().c_str(), outside.c_str(), 0)) {
    GTEST_SKIP() << "no symbolic link could be made here (error " << GetLastError() << ")";
  }
  error.clear();
  EXPECT_FALSE(HistoryFile(path()).Append("{}", &error));
  EXPECT_NE(error.find("link"), std::string::npos) << error;
  EXPECT_EQ(Contents(outside), "someone else's\n");
  std::vector<std::string> lines;
  EXPECT_FALSE(HistoryFile(path()).ForEachLine([](const std::string*) {}, &error));
}

}  // namespace
