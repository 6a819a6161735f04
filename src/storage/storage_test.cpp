/*
 * Exercises the store through its public interface, with real files in a temporary directory. A
 * small record is shared between test and store, so a test sets its members before a save and
 * reads them after a load or reset. Table-driven load cases place some of the defaults, data and
 * backup files, then compare the returned status, the record and the captured log entries. The
 * other tests check bytes written, permission bits, exact error texts and which files remain.
 * Process-wide state such as the current directory and the umask is changed in places and put back
 * before an assertion can leave the test.
 */
#include "storage/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "storage/json_members.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace kelvo::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Covers the JSON kinds the tests need: strings, an integer, an array and a floating-point number.
// A member that a test does not set keeps its initial value here, which is why a first save shows
// an empty secret and a ratio of 0.
class Record : public JsonModel {
 public:
  std::string name;
  int64_t count = 0;
  std::vector<std::string> tags;
  std::string secret;
  double ratio = 0;

  // The order of the keys is part of the expected bytes in the save test, so moving a line here
  // breaks that comparison.
  void WriteJson(JsonWriter& w) const override {
    w.BeginObject();
    w.Key("name").String(name);
    w.Key("count").Int(count);
    w.Key("tags");
    WriteStrings(w, tags);
    w.Key("secret").String(secret);
    // A ratio of 0 is written as "0", without a decimal point. A NaN here makes the whole save
    // fail, which SaveFailures uses to reach the encoding error.
    w.Key("ratio").Double(ratio);
    w.EndObject();
  }

  // The name given to the reader shows up in the error texts, as in "field Record.count of type
  // int64", so the expected texts in the load cases depend on it. The reads are chained without
  // checks in between; Finish returns the one status for all of them.
  Status ReadJson(const nlohmann::json& j) override {
    MemberReader r(j, "Record");
    r.Read("name", name)
        .Read("count", count)
        .Read("tags", tags)
        .Read("secret", secret)
        .Read("ratio", ratio);
    return r.Finish();
  }
};

// Returns the permission bits with the file type masked off. When stat fails the result is 07777 +
// 1 (octal 010000), a value the mask can never produce, so a missing file fails the comparison
// instead of passing for some mode.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 07777 + 1;
  return st.st_mode & 07777;
}

// True for a directory as well as for a regular file.
bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// A work directory with the three files of "x.json" and a record to load.
class StorageTest : public ::testing::Test {
 protected:
  std::string Data() const { return dir_.File("data/x.json"); }
  std::string Backup() const { return dir_.File("data/x.json.bak"); }
  std::string Defaults() const { return dir_.File("defaults/x.json"); }

  // The writers take paths relative to the temporary directory, while Data, Backup and Defaults
  // give the full paths that appear in error texts.
  void WriteData(std::string_view content) { dir_.WriteFile("data/x.json", content); }
  void WriteBackup(std::string_view content) { dir_.WriteFile("data/x.json.bak", content); }
  void WriteDefaults(std::string_view content) { dir_.WriteFile("defaults/x.json", content); }

  // Each call makes a new store on the same record and the same paths. Stores do not share a lock,
  // so a test that relies on locking has to keep one store and use it throughout.
  std::unique_ptr<Storage> Store(bool with_defaults = true, bool private_store = false) {
    return with_defaults ? New(record_, dir_.Path(), "x.json", private_store)
                         : NewState(record_, dir_.Path(), "x.json", private_store);
  }

  testutil::TempDir dir_;
  // Shared with the stores rather than copied into them: a change made here is what the next Save
  // writes, and what Load decodes is visible here at once.
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

TEST(PathTest, CleanJoinAndDir) {
  struct Case {
    std::string_view in;
    std::string_view clean;
  };
  // Leading ".." elements of a relative path must stay: in "../a/../.." the "a" is cancelled by
  // the ".." after it, and the last ".." adds to the first, giving "../..". In a rooted path there
  // is nothing above the root, so "/../a" becomes "/a".
  for (const Case& c : std::vector<Case>{
           {"", "."},
           {".", "."},
           {"./", "."},
           {"/", "/"},
           {"//a//b//", "/a/b"},
           {"a/./b/.", "a/b"},
           {"a/../b", "b"},
           {"a/..", "."},
           {"../a/../..", "../.."},
           {"/../a", "/a"},
           {"./data/config.json", "data/config.json"},
       }) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
  }

  EXPECT_EQ(JoinPath({"./", "data", "config.json"}), "data/config.json");
  EXPECT_EQ(JoinPath({"/srv/app/", "data", "config.json"}), "/srv/app/data/config.json");
  // The empty element has to be skipped. Joined naively it would put a slash in front and turn the
  // relative path into the absolute "/data/config.json".
  EXPECT_EQ(JoinPath({"", "data", "config.json"}), "data/config.json");
  EXPECT_EQ(JoinPath({"/srv/app/../kelvo", "defaults", "x.json"}), "/srv/kelvo/defaults/x.json");
  // With nothing to join the result stays empty, unlike CleanPath, which turns an empty path into
  // ".".
  EXPECT_EQ(JoinPath({"", ""}), "");

  EXPECT_EQ(DirPath("data/config.json"), "data");
  // A bare file name has the current directory as its parent, whereas a file directly under the
  // root has "/".
  EXPECT_EQ(DirPath("config.json"), ".");
  EXPECT_EQ(DirPath("/config.json"), "/");
  EXPECT_EQ(DirPath("/srv//app/data/x.json"), "/srv/app/data");
}

// The store with the work directory "./" works relative to the current
// directory, and the constructor touches nothing.
TEST_F(StorageTest, RelativeWorkDirectory) {
  // The current directory belongs to the whole process, so it is remembered here and restored as
  // soon as the save is done.
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir_.Path().c_str()), 0);
  auto store = NewState(record_, "./", "x.json");
  EXPECT_FALSE(Exists(Data()));
  record_->name = "here";
  // The status is kept and checked only after the directory is restored; an ASSERT placed here
  // would return early and leave later tests in the wrong directory.
  Status saved = store->Save();
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_THAT(dir_.ReadFile("data/x.json"), HasSubstr("\"here\""));
  EXPECT_EQ(store->Model(), record_);
}

// One row of the load table. An unset file is not created, while an empty string creates an empty
// file, and the two lead to different outcomes. Rows leave out what does not apply: no error text
// means Load must succeed, and no want_logs means that nothing may be logged.
struct LoadCase {
  std::string name;
  bool with_defaults;
  std::optional<std::string> defaults, data, backup;  // "DIR" stands for a directory
  // Expected outcome; "{dir}" in texts stands for the work directory.
  std::string error;  // empty: Load succeeds
  // The record starts as "initial", -1 and {"initial"}, so these values in a row mean that no file
  // changed the member.
  std::string want_name;
  int64_t want_count;
  std::vector<std::string> want_tags;
  std::vector<std::pair<std::string, std::string>> want_logs;  // message, "error" field
};

class LoadTest : public StorageTest, public ::testing::WithParamInterface<LoadCase> {};

// Searches from the start after each replacement, so it ends only if the directory name does not
// itself contain the placeholder. The 5 is the length of "{dir}".
std::string Expand(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

TEST_P(LoadTest, FallsBackInOrder) {
  const LoadCase& c = GetParam();
  auto put = [&](const std::optional<std::string>& content, const std::string& path) {
    if (!content) return;
    if (*content == "DIR") {
      std::filesystem::create_directories(path);
    } else {
      // WriteFile wants a path relative to the temporary directory, so the directory and the slash
      // after it are cut off the full path.
      dir_.WriteFile(path.substr(dir_.Path().size() + 1), *content);
    }
  };
  put(c.defaults, Defaults());
  put(c.data, Data());
  put(c.backup, Backup());
  // Distinct starting values make it visible which members a load left alone.
  record_->name = "initial";
  record_->count = -1;
  record_->tags = {"initial"};

  // Has to exist before Load runs, or the fallback messages would not be captured.
  testutil::LogCapture logs;
  Status st = Store(c.with_defaults)->Load();

  if (c.error.empty()) {
    ASSERT_TRUE(st) << st.error().Text();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), Expand(c.error, dir_.Path()));
  }
  EXPECT_EQ(record_->name, c.want_name);
  EXPECT_EQ(record_->count, c.want_count);
  EXPECT_EQ(record_->tags, c.want_tags);
  // Entries are compared as a whole list, so an additional, missing or reordered message fails the
  // case as much as a wrong text does.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : logs.Entries()) {
    EXPECT_EQ(e.level, log::Level::kError) << e.message;
    // Stays empty when an entry has no "error" field, which then shows up as a mismatch against
    // the expected text.
    std::string error;
    for (const auto& f : e.fields) {
      if (f.key == "error") error = f.value;
    }
    got.emplace_back(e.message, error);
  }
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& [m, e] : c.want_logs)
    want.emplace_back(Expand(m, dir_.Path()), Expand(e, dir_.Path()));
  EXPECT_EQ(got, want);
  // A data file may exist afterwards only if the case itself put it there.
  EXPECT_FALSE(Exists(Data()) && !c.data) << "Load must not write the data file";
}

// The three good files name different members, so the result tells which of them were read. The
// data file has no tags, so "d" survives from the defaults; the backup has no count, so the count
// is 1 after defaults plus backup, but still -1 in a state store.
const char kDefaults[] = R"({"name": "defaults", "count": 1, "tags": ["d"]})";
const char kData[] = R"({"name": "data", "count": 2, "unknown": {"x": [1]}})";
const char kBackup[] = R"({"name": "backup", "tags": ["b"]})";
const char kBroken[] = "not json";
// The position follows from the text: "n" could begin "null", but the "o" at byte 2 cannot
// continue it.
const char kBrokenError[] =
    "storage: cannot unmarshal a configuration file from path {dir}/data/x.json with contents "
    "'not json': json: syntax error at byte 2";

// The rows pin down the order of fallbacks. Broken defaults end the load before a good data file
// is applied. A directory at the data path counts as no file, and then the backup is not consulted
// either, so the defaults alone remain. When data and backup are both broken, the reported error
// is the backup's; without a usable backup file it is the data file's. Row names become part of
// the test names, so they must be unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Storage, LoadTest,
    ::testing::Values(
        LoadCase{.name = "DefaultsOnly",
                 .with_defaults = true,
                 .defaults = kDefaults,
                 .want_name = "defaults",
                 .want_count = 1,
                 .want_tags = {"d"}},
        LoadCase{.name = "DataOverridesOnlyNamedMembers",
                 .with_defaults = true,
                 .defaults = kDefaults,
                 .data = kData,
                 .want_name = "data",
                 .want_count = 2,
                 .want_tags = {"d"}},
        LoadCase{.name = "DataWithoutDefaultsFile",
                 .with_defaults = true,
                 .data = kData,
                 .want_name = "data",
                 .want_count = 2,
                 .want_tags = {"initial"}},
        LoadCase{.name = "BrokenDataGoodBackup",
                 .with_defaults = true,
                 .defaults = kDefaults,
                 .data = kBroken,
                 .backup = kBackup,
                 .want_name = "backup",
                 .want_count = 1,
                 .want_tags = {"b"},
                 .want_logs = {{"storage: failed to read the configuration file at path "
                                "{dir}/data/x.json, falling back to last backup",
                                kBrokenError}}},
        LoadCase{.name = "BrokenDataAndBackupGiveDefaults",
                 .with_defaults = true,
                 .defaults = kDefaults,
                 .data = kBroken,
                 .backup = R"({"count": "three"})",
                 .want_name = "defaults",
                 .want_count = 1,
                 .want_tags = {"d"},
                 .want_logs = {{"storage: failed to read the configuration file at path "
                                "{dir}/data/x.json, falling back to defaults",
                                "storage: cannot unmarshal a configuration file from path "
                                "{dir}/data/x.json.bak with contents '{\"count\": \"three\"}': "
                                "json: cannot unmarshal string into field Record.count of type "
                                "int64"}}},
        LoadCase{.name = "BrokenDataNoBackupGivesDefaults",
                 .with_defaults = true,
                 .defaults = kDefaults,
                 .data = "",
                 .want_name = "defaults",
                 .want_count = 1,
                 .want_tags = {"d"},
                 .want_logs = {{"storage: failed to read the configuration file at path "
                                "{dir}/data/x.json, falling back to defaults",
                                "storage: cannot unmarshal a configuration file from path "
                                "{dir}/data/x.json with contents '': json: unexpected end of "
                                "input"}}},
        LoadCase{.name = "NoFilesAtAll",
                 .with_defaults = true,
                 .error = "storage: no configuration files were found at paths: "
                          "{dir}/data/x.json, {dir}/defaults/x.json",
                 .want_name = "initial",
                 .want_count = -1,
                 .want_tags = {"initial"}},
        LoadCase{.name = "DirectoryAtDataPathCountsAsAbsent",
                 .with_defaults = true,
                 .defaults = kDefaults,
                 .data = "DIR",
                 .backup = kBackup,
                 .want_name = "defaults",
                 .want_count = 1,
                 .want_tags = {"d"}},
        LoadCase{.name = "BrokenDefaults",
                 .with_defaults = true,
                 .defaults = "[1, 2]",
                 .data = kData,
                 .error = "storage: cannot unmarshal a configuration file from path "
                          "{dir}/defaults/x.json with contents '[1, 2]': json: cannot unmarshal "
                          "array into Record",
                 .want_name = "initial",
                 .want_count = -1,
                 .want_tags = {"initial"}},
        LoadCase{.name = "StateStoreWithoutFiles",
                 .with_defaults = false,
                 .want_name = "initial",
                 .want_count = -1,
                 .want_tags = {"initial"}},
        LoadCase{.name = "StateStoreIgnoresDefaultsFile",
                 .with_defaults = false,
                 .defaults = kDefaults,
                 .want_name = "initial",
                 .want_count = -1,
                 .want_tags = {"initial"}},
        LoadCase{.name = "StateStoreBrokenDataNoBackup",
                 .with_defaults = false,
                 .data = kBroken,
                 .error = kBrokenError,
                 .want_name = "initial",
                 .want_count = -1,
                 .want_tags = {"initial"}},
        LoadCase{.name = "StateStoreBrokenDataAndBackup",
                 .with_defaults = false,
                 .data = kBroken,
                 .backup = "{",
                 .error = "storage: cannot unmarshal a configuration file from path "
                          "{dir}/data/x.json.bak with contents '{': json: unexpected end of input",
                 .want_name = "initial",
                 .want_count = -1,
                 .want_tags = {"initial"}},
        LoadCase{.name = "StateStoreBrokenDataGoodBackup",
                 .with_defaults = false,
                 .data = kBroken,
                 .backup = kBackup,
                 .want_name = "backup",
                 .want_count = -1,
                 .want_tags = {"b"},
                 .want_logs = {{"storage: failed to read the configuration file at path "
                                "{dir}/data/x.json, falling back to last backup",
                                kBrokenError}}},
        LoadCase{.name = "DirectoryAtBackupPathCountsAsAbsent",
                 .with_defaults = false,
                 .data = kBroken,
                 .backup = "DIR",
                 .error = kBrokenError,
                 .want_name = "initial",
                 .want_count = -1,
                 .want_tags = {"initial"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(StorageTest, PrivateStoreKeepsContentsOutOfErrorsAndLogs) {
  // The secret is valid but the count has the wrong type, so decoding fails in a file that holds a
  // secret. The backup below lacks its closing brace and fails at the parsing stage instead.
  WriteData(R"({"secret": "hunter2", "count": "x"})");
  WriteBackup(R"({"secret": "hunter2")");
  testutil::LogCapture logs;
  Status st = Store(/*with_defaults=*/false, /*private_store=*/true)->Load();
  ASSERT_FALSE(st);
  // A private store leaves the quotes around the contents empty but still names the path and the
  // cause.
  EXPECT_EQ(st.error().Text(), "storage: cannot unmarshal a configuration file from path " +
                                   Backup() + " with contents '': json: unexpected end of input");

  // The same files in a store that is not private show their contents.
  Status open = Store(false, false)->Load();
  ASSERT_FALSE(open);
  EXPECT_THAT(open.error().Text(), HasSubstr("hunter2"));

  // With the closing brace the backup is usable, so the load now succeeds and the data file's
  // error goes to the log instead of the status. That is the second route by which contents could
  // get out.
  WriteBackup(R"({"secret": "hunter2"})");
  // Drops what the earlier loads may have logged, so that the count below covers this load only.
  logs.Clear();
  ASSERT_TRUE(Store(false, true)->Load());
  const auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 1u);
  for (const auto& f : entries[0].fields) {
    EXPECT_THAT(f.value, Not(HasSubstr("hunter2")));
  }
  // The cause names the member and the JSON type found, but not the offending value.
  EXPECT_EQ(entries[0].fields.at(0).value,
            "storage: cannot unmarshal a configuration file from path " + Data() +
                " with contents '': json: cannot unmarshal string into field Record.count of "
                "type int64");
}

TEST_F(StorageTest, SaveWritesTabIndentedJsonAndKeepsThePreviousFileAsBackup) {
  auto store = Store();
  record_->name = "first";
  record_->count = 1;
  record_->tags = {"a", "b"};
  ASSERT_TRUE(store->Save());
  // The exact bytes matter: one tab per level, a space after each colon and no newline after the
  // last brace.
  const std::string first =
      "{\n\t\"name\": \"first\",\n\t\"count\": 1,\n\t\"tags\": [\n\t\t\"a\",\n\t\t\"b\"\n\t],\n"
      "\t\"secret\": \"\",\n\t\"ratio\": 0\n}";
  EXPECT_EQ(dir_.ReadFile("data/x.json"), first);
  EXPECT_FALSE(Exists(Backup())) << "no backup without a previous data file";
  EXPECT_FALSE(Exists(Defaults())) << "the defaults file is never written";

  record_->name = "second";
  record_->tags.clear();
  ASSERT_TRUE(store->Save());
  // The backup must equal the file of the first save byte for byte, since it is a copy of the file
  // and not a new encoding of the record.
  EXPECT_EQ(dir_.ReadFile("data/x.json.bak"), first);
  EXPECT_THAT(dir_.ReadFile("data/x.json"), HasSubstr("\"tags\": [],"));

  // The record has not changed since the second save, so this one copies that file to the backup
  // and writes the same bytes again, leaving both files equal.
  ASSERT_TRUE(store->Save());
  EXPECT_EQ(dir_.ReadFile("data/x.json.bak"), dir_.ReadFile("data/x.json"));

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.File("data"))) {
    names.push_back(e.path().filename().string());
  }
  // A directory iterator returns entries in no particular order.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("x.json", "x.json.bak")) << "no temporary files stay behind";

  // What was saved loads back.
  auto loaded = std::make_shared<Record>();
  // Loads into a fresh record, so the values checked can only have come from the file.
  ASSERT_TRUE(NewState(loaded, dir_.Path(), "x.json")->Load());
  EXPECT_EQ(loaded->name, "second");
  EXPECT_EQ(loaded->count, 1);
}

TEST_F(StorageTest, SavedFilesGetTheirModeWhateverTheUmask) {
  struct Case {
    bool private_store;
    mode_t umask;
    mode_t want;
  };
  // The umask of 077 would cut a plain creation with 0664 down to 0600, and 022 would make it
  // 0644. Expecting 0664 in both cases means that the mode must not depend on the umask.
  for (const Case& c : {Case{false, 022, 0664}, Case{false, 077, 0664}, Case{true, 0, 0600},
                        Case{true, 022, 0600}}) {
    testutil::TempDir dir;
    // A file left with other bits before the save.
    dir.WriteFile("w/data/x.json", "{}");
    ::chmod(dir.File("w/data/x.json").c_str(), 0640);
    // The umask applies to the whole process. Both statuses are therefore stored and asserted only
    // after the old value is back.
    mode_t old_umask = ::umask(c.umask);
    auto store = New(record_, dir.File("w"), "x.json", c.private_store);
    Status first = store->Save();
    // The first save backs up the prepared file with mode 0640, the second a file that the store
    // wrote itself. The modes are checked after both.
    Status second = store->Save();
    ::umask(old_umask);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(ModeOf(dir.File("w/data/x.json")), c.want) << c.private_store << " " << c.umask;
    EXPECT_EQ(ModeOf(dir.File("w/data/x.json.bak")), c.want) << c.private_store << " " << c.umask;
  }
}

TEST_F(StorageTest, SaveCreatesMissingDirectories) {
  mode_t old_umask = ::umask(022);
  auto store = NewState(record_, dir_.File("a/b"), "x.json");
  Status st = store->Save();
  ::umask(old_umask);
  ASSERT_TRUE(st) << st.error().Text();
  // Under this umask a plain mkdir with 0774 would give 0754, so the check fails if the mode is
  // left to the umask at any of the three new levels.
  for (const char* d : {"a", "a/b", "a/b/data"}) EXPECT_EQ(ModeOf(dir_.File(d)), 0774u) << d;
  EXPECT_TRUE(Exists(dir_.File("a/b/data/x.json")));
}

// Each block stops the save at a different step: creating the directory, making the backup,
// encoding the record and replacing the data file. A separate temporary directory keeps the
// obstacles of one block out of the next.
TEST_F(StorageTest, SaveFailures) {
  {
    testutil::TempDir dir;
    dir.WriteFile("data", "a file where the directory goes");
    Status st = NewState(record_, dir.Path(), "x.json")->Save();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "storage: cannot create a configuration directory at path " +
                                     dir.File("data") + ": mkdir " + dir.File("data") +
                                     ": not a directory");
  }
  {
    testutil::TempDir dir;
    dir.WriteFile("data/x.json", "{\"name\": \"kept\"}");
    // A file cannot be renamed over a directory, so the backup fails at its last step, after its
    // temporary file was written. The save must stop there and leave the data file as it was.
    std::filesystem::create_directories(dir.File("data/x.json.bak"));
    Status st = NewState(record_, dir.Path(), "x.json")->Save();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "storage: failed to make a configuration backup: rename " +
                                     dir.File("data/x.json.bak.tmp") + " " +
                                     dir.File("data/x.json.bak") + ": is a directory");
    EXPECT_EQ(dir.ReadFile("data/x.json"), "{\"name\": \"kept\"}");
  }
  {
    testutil::TempDir dir;
    dir.WriteFile("data/x.json", "{\"name\": \"kept\"}");
    // JSON has no way to write NaN, so encoding fails and the existing data file must survive.
    record_->ratio = std::numeric_limits<double>::quiet_NaN();
    Status st = NewState(record_, dir.Path(), "x.json")->Save();
    // Restored before the assertions because the next block saves the same record and has to get
    // past the encoding step.
    record_->ratio = 0;
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(),
                StartsWith("storage: cannot marshal a configuration file at path " +
                           dir.File("data/x.json") + ": "));
    EXPECT_EQ(dir.ReadFile("data/x.json"), "{\"name\": \"kept\"}");
  }
  {
    testutil::TempDir dir;
    // A directory at the data path does not fail the backup step; the error comes from the final
    // rename onto it.
    std::filesystem::create_directories(dir.File("data/x.json/inside"));
    Status st = NewState(record_, dir.Path(), "x.json")->Save();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "storage: cannot save a configuration file at path " +
                                     dir.File("data/x.json") + ": rename " +
                                     dir.File("data/x.json.tmp") + " " + dir.File("data/x.json") +
                                     ": is a directory");
  }
}

TEST_F(StorageTest, ResetRemovesFilesAndReloadsDefaults) {
  WriteDefaults(R"({"name": "defaults"})");
  WriteData(R"({"name": "data", "count": 5})");
  WriteBackup(R"({"name": "backup"})");
  auto store = Store();
  ASSERT_TRUE(store->Load());
  ASSERT_EQ(record_->name, "data");

  ASSERT_TRUE(store->Reset());
  EXPECT_FALSE(Exists(Data()));
  EXPECT_FALSE(Exists(Backup()));
  EXPECT_TRUE(Exists(Defaults()));
  EXPECT_EQ(record_->name, "defaults");
  // The count of 5 came from the data file that is now gone. Reset decodes the defaults over the
  // record and does not clear it first.
  EXPECT_EQ(record_->count, 5) << "members the defaults do not name keep their values";
  // A reset of a store without files succeeds as well.
  EXPECT_TRUE(store->Reset());
}

TEST_F(StorageTest, ResetWithoutDefaultsFileFailsAndKeepsFiles) {
  WriteData(R"({"name": "data"})");
  Status st = Store()->Reset();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "storage: cannot reset as the default configuration file at path " +
                                   Defaults() + " is not found");
  // The missing defaults file has to be noticed before anything is removed, or the reset would
  // lose the data and have nothing to put in its place.
  EXPECT_TRUE(Exists(Data()));
}

TEST_F(StorageTest, ResetOfStateStoreKeepsModel) {
  record_->name = "live";
  auto store = Store(/*with_defaults=*/false, /*private_store=*/true);
  ASSERT_TRUE(store->Save());
  // The second save is needed to get a backup, because the first finds no data file to copy.
  ASSERT_TRUE(store->Save());
  // What a save cut short by a crash would leave.
  dir_.WriteFile("data/x.json.tmp", R"({"secret": "s"})");
  ASSERT_TRUE(Exists(Backup()));
  ASSERT_TRUE(store->Reset());
  EXPECT_FALSE(Exists(Data()));
  EXPECT_FALSE(Exists(Backup()));
  // A leftover temporary file can hold the same secrets as the data file, so a reset has to remove
  // it too.
  EXPECT_FALSE(Exists(Data() + ".tmp"));
  EXPECT_EQ(record_->name, "live");
}

TEST_F(StorageTest, ResetReportsBrokenDefaultsAfterRemovingFiles) {
  WriteDefaults("{");
  WriteData("{}");
  WriteBackup("{}");
  Status st = Store()->Reset();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "storage: cannot unmarshal a configuration file from path " +
                                   Defaults() +
                                   " with contents '{': json: unexpected end of input");
  // Unlike a missing defaults file, a broken one is reported only after the removal: the call
  // fails, yet the data and backup files are gone.
  EXPECT_FALSE(Exists(Data()));
  EXPECT_FALSE(Exists(Backup()));
}

// Saves on one store never overlap: each one finds a whole data file to back
// up and its own temporary file to write.
TEST_F(StorageTest, SavesOnOneStoreDoNotOverlap) {
  // A long name makes each file large, so saves that did overlap would have more time to collide.
  // The threads only read the record after this point, so it needs no lock of its own.
  record_->name = std::string(20000, 'x');
  auto store = Store(/*with_defaults=*/false);
  std::vector<std::thread> threads;
  // Atomic because the threads count into it together; ASSERT is not used there, since it would
  // only leave the lambda. In all, 4 threads make 8 saves each, 32 on one store.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        if (!store->Save()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const char* name : {"x.json", "x.json.bak"}) {
    auto loaded = std::make_shared<Record>();
    // Passing "x.json.bak" as the file name makes the backup the data file of this new store. Its
    // own backup would be "x.json.bak.bak", which does not exist, so a damaged backup cannot be
    // hidden by a fallback.
    Status st = NewState(loaded, dir_.Path(), name)->Load();
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(loaded->name, record_->name) << name;
  }
}

}  // namespace
}  // namespace kelvo::storage
