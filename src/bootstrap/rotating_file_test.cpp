/*
 * Runs RotatingFile against real files in a temporary directory and checks names, contents and
 * modes afterwards. The tests that write use a clock starting at kStamp and advancing one
 * millisecond per rotation, so the rotated names are known in advance. The limits are mostly a few
 * bytes, which lets one or two short writes reach the boundary.
 */
#include "bootstrap/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "bootstrap/test_helpers.h"
#include "testutil/temp_dir.h"

namespace kelvo::bootstrap {
namespace {

using namespace std::chrono_literals;
using testing::DirNames;
using ::testing::ElementsAre;
using testing::ModeOf;
using testing::ReadAll;

const TimePoint kStamp{std::chrono::sys_days{std::chrono::year{2023} / 4 / 5} + 13h + 45min + 1s +
                      120ms};

class RotatingFileTest : public ::testing::Test {
 protected:
  RotatingFileOptions Options(int64_t max_size) {
    RotatingFileOptions o;
    o.max_size = max_size;
    // The first rotation gets .120, the second .121, and so on. The lambda holds the fixture's
    // `this`, so the RotatingFile must not outlive the fixture; as a local of the test body it
    // does not.
    o.clock = [this] { return kStamp + std::chrono::milliseconds(ticks_++); };
    return o;
  }

  testutil::TempDir dir_;
  int ticks_ = 0;
};

// Nothing is written, as the constructor and RotatedName leave the disk alone. The cases cover a
// plain extension, a name without one (with milliseconds padded to 000), and a relative name with
// two dots, where the stamp goes before the last.
TEST_F(RotatingFileTest, RotatedNames) {
  EXPECT_EQ(RotatingFile(dir_.File("app.log")).RotatedName(kStamp),
            dir_.File("app-2023-04-05T13-45-01.120.log"));
  EXPECT_EQ(RotatingFile(dir_.File("logs/app")).RotatedName(kStamp - 120ms),
            dir_.File("logs/app-2023-04-05T13-45-01.000"));
  EXPECT_EQ(RotatingFile("kelvo.x.log").RotatedName(kStamp), "kelvo.x-2023-04-05T13-45-01.120.log");
}

TEST_F(RotatingFileTest, CreatesTheFileWithItsDirectories) {
  // This umask would cut 0644 down to 0600, so the mode check below proves that the file's mode is
  // set regardless of it. The umask belongs to the whole process and is put back before the first
  // ASSERT can return.
  mode_t old = ::umask(077);
  RotatingFile f(dir_.File("a/b/app.log"), Options(100));
  Status st = f.Write("one\n");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(ReadAll(dir_.File("a/b/app.log")), "one\n");
  EXPECT_EQ(ModeOf(dir_.File("a/b/app.log")), 0644u);
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileThatHasRoom) {
  dir_.WriteFile("app.log", "old\n");
  // The old 4 bytes and the new 4 fill the limit of 8 exactly, so the file is appended to.
  RotatingFile f(dir_.File("app.log"), Options(8));
  ASSERT_TRUE(f.Write("new\n"));
  EXPECT_EQ(ReadAll(dir_.File("app.log")), "old\nnew\n");
  EXPECT_THAT(DirNames(dir_.Path()), ElementsAre("app.log"));
}

TEST_F(RotatingFileTest, RotatesAFullExistingFileAtTheFirstWrite) {
  dir_.WriteFile("app.log", "0123456\n");
  ::chmod(dir_.File("app.log").c_str(), 0600);
  // The file already holds 8 bytes, so 8 + 2 exceeds the limit and the rotation happens while the
  // file is first opened.
  RotatingFile f(dir_.File("app.log"), Options(8));
  ASSERT_TRUE(f.Write("x\n"));
  EXPECT_THAT(DirNames(dir_.Path()), ElementsAre("app-2023-04-05T13-45-01.120.log", "app.log"));
  EXPECT_EQ(ReadAll(dir_.File("app-2023-04-05T13-45-01.120.log")), "0123456\n");
  EXPECT_EQ(ReadAll(dir_.File("app.log")), "x\n");
  EXPECT_EQ(ModeOf(dir_.File("app.log")), 0600u) << "the new file keeps the old one's mode";
}

// A file past 2^31 and 2^32 bytes (sparse): with 32-bit file sizes it could
// not be measured at all, or it would look 4 bytes long and be appended to
// for ever.
TEST_F(RotatingFileTest, RotatesAnExistingFileLargerThanFourGibibytes) {
  const std::string path = dir_.WriteFile("app.log", "");
  constexpr int64_t kHuge = (int64_t{1} << 32) + 4;
  ASSERT_EQ(::truncate(path.c_str(), kHuge), 0) << std::strerror(errno);
  // The limit is 5 MiB, so a size misread as 4 bytes would seem to leave plenty of room.
  RotatingFile f(path, Options(5 * 1048576));
  Status written = f.Write("x\n");
  ASSERT_TRUE(written) << written.error().Text();
  // Stops here otherwise: the current file would be the huge one.
  ASSERT_THAT(DirNames(dir_.Path()), ElementsAre("app-2023-04-05T13-45-01.120.log", "app.log"));
  EXPECT_EQ(ReadAll(path), "x\n");
  struct stat rotated;
  ASSERT_EQ(::stat(dir_.File("app-2023-04-05T13-45-01.120.log").c_str(), &rotated), 0);
  EXPECT_EQ(rotated.st_size, kHuge);
}

TEST_F(RotatingFileTest, KeepsTwoRotatedFiles) {
  // Shares the prefix and the extension of the log but has no stamp between them, so it must
  // survive the clean-up.
  dir_.WriteFile("app-notes.log", "not a rotated file");
  // Has a valid stamp, older than the others, but another prefix; matching by stamp alone would
  // delete it first.
  dir_.WriteFile("other-2020-01-01T00-00-00.000.log", "another log's");
  RotatingFile f(dir_.File("app.log"), Options(4));
  // Each write fills the limit of 4 bytes, so "b" to "f" rotate once each, moving "a" to "e" aside
  // as .120 to .124. The two newest, .123 with "ddd" and .124 with "eee", remain.
  for (char c : std::string("abcdef")) ASSERT_TRUE(f.Write(std::string(3, c) + "\n"));
  EXPECT_THAT(DirNames(dir_.Path()),
              ElementsAre("app-2023-04-05T13-45-01.123.log", "app-2023-04-05T13-45-01.124.log",
                          "app-notes.log", "app.log", "other-2020-01-01T00-00-00.000.log"));
  EXPECT_EQ(ReadAll(dir_.File("app-2023-04-05T13-45-01.123.log")), "ddd\n");
  EXPECT_EQ(ReadAll(dir_.File("app-2023-04-05T13-45-01.124.log")), "eee\n");
  EXPECT_EQ(ReadAll(dir_.File("app.log")), "fff\n");
}

TEST_F(RotatingFileTest, WritesUpToTheLimitAndRefusesLargerEntries) {
  RotatingFile f(dir_.File("app.log"), Options(10));
  ASSERT_TRUE(f.Write("12345"));
  ASSERT_TRUE(f.Write("67890"));
  EXPECT_THAT(DirNames(dir_.Path()), ElementsAre("app.log")) << "exactly full is not rotated";
  // Eleven bytes would not fit even into an empty file, so the write is refused and the full file
  // keeps its contents.
  Status st = f.Write("01234567890");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write length 11 exceeds maximum file size 10");
  EXPECT_EQ(ReadAll(dir_.File("app.log")), "1234567890");
  // 10 + 1 exceeds the limit, so this small write rotates the file that the refused one left
  // alone.
  ASSERT_TRUE(f.Write("a"));
  EXPECT_EQ(ReadAll(dir_.File("app.log")), "a");
}

TEST_F(RotatingFileTest, DirectoryInThePlaceOfTheFile) {
  std::filesystem::create_directories(dir_.File("app.log"));
  RotatingFile f(dir_.File("app.log"), Options(10));
  Status st = f.Write("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open " + dir_.File("app.log") + ": is a directory");
  // The directory must still be under its own name, not moved aside like a full log.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("app.log")));
}

}  // namespace
}  // namespace kelvo::bootstrap
