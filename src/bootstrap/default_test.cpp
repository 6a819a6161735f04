/*
 * Checks the shared configuration record by itself, through its store on disk, and the lookup of
 * the working directory. The store test lays out a defaults and a data directory below a temporary
 * one and follows a load, two saves and a load from damaged files. The last test changes the
 * directory of the whole process, so it has to put it back before it ends.
 */
#include "bootstrap/default.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "bootstrap/test_helpers.h"
#include "testutil/temp_dir.h"

namespace kelvo::bootstrap {
namespace {

using testing::ModeOf;

TEST(DefaultTest, NewDefaultSetsOnlyTheDirectories) {
  Default d = NewDefault("/srv/kelvo");
  EXPECT_EQ(d.work_dir, "/srv/kelvo");
  EXPECT_EQ(d.config_dir, "/srv/kelvo");
  // The list is kept by hand: a member added to Default is checked here only once its address is
  // added.
  for (const std::string* m :
       {&d.mqtt_server_uri, &d.mqtt_username, &d.mqtt_password, &d.mqtt_client_id_prefix,
        &d.info_file, &d.log_file, &d.log_level, &d.log_format, &d.configured_at}) {
    EXPECT_EQ(*m, "");
  }
}

// Writing and reading use different documents, so a key misspelt the same way in both functions
// would still be caught.
TEST(DefaultTest, JsonRoundTrip) {
  Default d = NewDefault("/w");
  d.mqtt_server_uri = "tcp://localhost:1883";
  d.mqtt_username = "user";
  d.mqtt_password = "pass";
  d.log_level = "WARNING";
  JsonWriter w("\t");
  d.WriteJson(w);
  auto text = w.Finish();
  ASSERT_TRUE(text);
  // Compares the whole text, which pins the order of the keys and shows that empty members are
  // written too.
  EXPECT_EQ(*text,
            "{\n"
            "\t\"mqtt_server_uri\": \"tcp://localhost:1883\",\n"
            "\t\"mqtt_server_username\": \"user\",\n"
            "\t\"mqtt_server_password\": \"pass\",\n"
            "\t\"mqtt_client_id_prefix\": \"\",\n"
            "\t\"info_file\": \"\",\n"
            "\t\"log_file\": \"\",\n"
            "\t\"log_level\": \"WARNING\",\n"
            "\t\"log_format\": \"\",\n"
            "\t\"configured_at\": \"\"\n"
            "}");

  Default read = NewDefault("/other");
  // The document below has no "info_file", so this value has to survive the read.
  read.info_file = "kept";
  ASSERT_TRUE(read.ReadJson(nlohmann::json::parse(
      R"({"mqtt_server_uri": "u", "mqtt_server_username": "n", "mqtt_server_password": "p",
          "mqtt_client_id_prefix": "c", "log_file": "f", "log_level": "l", "log_format": "json",
          "configured_at": "t", "work_dir": "/x", "WorkDir": "/x", "extra": 1})")));
  // "work_dir" and "WorkDir" in the document are unknown keys like "extra": directories come from
  // NewDefault alone.
  EXPECT_EQ(read.work_dir, "/other");
  EXPECT_EQ(read.config_dir, "/other");
  EXPECT_EQ(read.mqtt_server_uri, "u");
  EXPECT_EQ(read.mqtt_username, "n");
  EXPECT_EQ(read.mqtt_password, "p");
  EXPECT_EQ(read.mqtt_client_id_prefix, "c");
  EXPECT_EQ(read.info_file, "kept");
  EXPECT_EQ(read.log_file, "f");
  EXPECT_EQ(read.log_level, "l");
  EXPECT_EQ(read.log_format, "json");
  EXPECT_EQ(read.configured_at, "t");

  // The error names the record, the key and both types, but not the offending value 3.
  Status bad = read.ReadJson(nlohmann::json::parse(R"({"log_level": 3})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "json: cannot unmarshal number into field Default.log_level of type string");
}

TEST(DefaultTest, ConfigurationStoreIsPrivate) {
  testutil::TempDir dir;
  // Both files set log_level and the data file must win with "debug"; log_format appears only in
  // the defaults and must come through as "json".
  dir.WriteFile("defaults/config.json", R"({"log_level": "info", "log_format": "json"})");
  dir.WriteFile("data/config.json", R"({"log_level": "debug"})");
  auto model = std::make_shared<Default>(NewDefault(dir.Path()));
  auto store = NewStorage(model, dir.Path());
  ASSERT_TRUE(store->Load());
  EXPECT_EQ(model->log_level, "debug");
  EXPECT_EQ(model->log_format, "json");

  model->mqtt_password = "secret";
  ASSERT_TRUE(store->Save());
  ASSERT_TRUE(store->Save());
  // Mode 0600 lets the owner alone read and write. The backup needs it as much as the file, since
  // it can hold the same password.
  EXPECT_EQ(ModeOf(dir.File("data/config.json")), 0600u);
  EXPECT_EQ(ModeOf(dir.File("data/config.json.bak")), 0600u);
  EXPECT_EQ(dir.ReadFile("defaults/config.json"), R"({"log_level": "info", "log_format": "json"})");

  // The data file breaks off inside an array and the backup is empty, so neither parses and only
  // the defaults can supply log_level.
  dir.WriteFile("data/config.json", R"({"mqtt_server_password": "secret", "log_level": [)");
  dir.WriteFile("data/config.json.bak", "");
  auto fresh = std::make_shared<Default>();
  Status st = NewStorage(fresh, dir.Path())->Load();
  ASSERT_TRUE(st) << "falls back to the defaults";
  EXPECT_EQ(fresh->log_level, "info");
}

TEST(DefaultTest, WorkingDirectory) {
  const auto cwd = std::filesystem::current_path();
  EXPECT_EQ(GetWorkingDirectory(), cwd.string());

  testutil::TempDir dir;
  // Removing the directory while the process is in it makes getcwd fail with an error other than
  // ERANGE, which leads to the "./" answer.
  const std::string gone = dir.File("gone");
  std::filesystem::create_directories(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  std::filesystem::remove(gone);
  const std::string where = GetWorkingDirectory();
  // Goes back before checking the result, so a mismatch does not leave later tests in a deleted
  // directory.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(where, "./");
}

}  // namespace
}  // namespace kelvo::bootstrap
