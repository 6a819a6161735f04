/*
 * Checks the loading of hub info from files written to a temporary directory: complete content,
 * missing or null members, and input that cannot be read or parsed. The failure cases compare
 * whole error texts, so a change in the wording or in the nesting of causes shows up here. The
 * last test uses the fixed default path and therefore depends on the machine.
 */
#include "hub/info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testutil/temp_dir.h"

namespace kelvo::hub {
namespace {

// The unknown keys hold an object and a number, so skipping them must not depend on their being
// strings.
TEST(LoadInfoTest, ReadsEveryMemberAndIgnoresUnknownKeys) {
  testutil::TempDir dir;
  std::string path = dir.WriteFile("hub.json", R"({
	"hub_id": "hub-0042",
	"site_id": "3f1c",
	"site_name": "Cabin",
	"site_type": "home",
	"environment": "beta",
	"cloud_api_root_url": "https://cloud.example.com",
	"firmware": {"version": "2.1", "channels": [1, 2]},
	"serial": 123456
})");
  Result<Info> info = LoadInfo(path);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->hub_id, "hub-0042");
  EXPECT_EQ(info->site_id, "3f1c");
  EXPECT_EQ(info->site_name, "Cabin");
  EXPECT_EQ(info->site_type, "home");
  EXPECT_EQ(info->environment, "beta");
  EXPECT_EQ(info->cloud_api_root_url, "https://cloud.example.com");
}

TEST(LoadInfoTest, MissingKeysLeaveMembersEmpty) {
  testutil::TempDir dir;
  // A null member and a document that is just null count as missing values, not as type errors.
  const std::string files[] = {R"({"hub_id": "h1", "site_name": null})", "{}", "null"};
  for (const std::string& content : files) {
    SCOPED_TRACE(content);
    Result<Info> info = LoadInfo(dir.WriteFile("hub.json", content));
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    // Expects "h1" for the first file and an empty id for the other two.
    EXPECT_EQ(info->hub_id, content.find("h1") != std::string::npos ? "h1" : "");
    EXPECT_EQ(info->site_name, "");
    EXPECT_EQ(info->environment, "");
    EXPECT_EQ(info->cloud_api_root_url, "");
  }
}

TEST(LoadInfoTest, FailuresNameThePathAndTheCause) {
  testutil::TempDir dir;
  const std::string missing = dir.File("missing.json");
  // A directory can be opened for reading, so this case gets past open and fails in read.
  const std::string directory = dir.Path();
  // In {"hub_id": secret} the "s" is byte 12, counted from 1, and the parser stops there; the word
  // itself must not appear in the error. The cut string and the empty file both end too early and
  // share one text.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "info loader: failed to load info file at path " + missing + ": open " + missing +
                    ": no such file or directory"},
      {directory, "info loader: failed to load info file at path " + directory + ": read " +
                      directory + ": is a directory"},
      {dir.WriteFile("syntax.json", R"({"hub_id": secret})"),
       "info loader: failed to unmarshal info file at path " + dir.File("syntax.json") +
           ": json: syntax error at byte 12"},
      {dir.WriteFile("cut.json", R"({"hub_id": "h)"),
       "info loader: failed to unmarshal info file at path " + dir.File("cut.json") +
           ": json: unexpected end of input"},
      {dir.WriteFile("empty.json", ""), "info loader: failed to unmarshal info file at path " +
                                            dir.File("empty.json") +
                                            ": json: unexpected end of input"},
      {dir.WriteFile("type.json", R"({"hub_id": 42})"),
       "info loader: failed to unmarshal info file at path " + dir.File("type.json") +
           ": json: cannot unmarshal number into field Info.hub_id of type string"},
      {dir.WriteFile("array.json", R"(["beta"])"),
       "info loader: failed to unmarshal info file at path " + dir.File("array.json") +
           ": json: cannot unmarshal array into Info"},
  };
  for (const auto& c : cases) {
    Result<Info> info = LoadInfo(c.path);
    ASSERT_FALSE(info.has_value()) << c.path;
    EXPECT_EQ(info.error().Text(), c.error);
  }
}

TEST(LoadInfoTest, EmptyPathReadsTheHubsDefaultFile) {
  ASSERT_EQ(kDefaultInfoFile, "/var/lib/olvaro/hub/hub.json");
  // With a file at that path the open error expected below would not occur.
  if (std::filesystem::exists(kDefaultInfoFile)) GTEST_SKIP() << "this machine has a hub info file";
  Result<Info> info = LoadInfo("");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Text(),
            "info loader: failed to load info file at path /var/lib/olvaro/hub/hub.json: open "
            "/var/lib/olvaro/hub/hub.json: no such file or directory");
}

}  // namespace
}  // namespace kelvo::hub
