/*
 * Checks how a manifest is loaded from disk, searched, edited and written back as JSON. The
 * fixture puts a small template at defaults/app-manifest.json in a temporary directory, and the
 * tests load it from there and look at members, lookups or the serialized text. A file under data/
 * can be laid over the defaults, and failed loads are judged by their error text. The last test
 * loads the template shipped with the service and checks that its ids refer to things that exist.
 */
#include "manifest/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testutil/temp_dir.h"

namespace kelvo::manifest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two blocks share the id "reset" so that a lookup has to choose between them. The first spells
// out its empty members as null, while the second leaves text, configs, buttons and footer out, so
// the tests cover an absent member as well.
constexpr char kTemplate[] = R"({
  "configs": [
    {"id": "selected_devices", "label": {"en": "Heaters"}, "val_t": "str_array",
     "ui": {"type": "list_checkbox", "select": null}, "val": {"default": []},
     "is_required": false, "config_point": "any", "hidden": true}
  ],
  "ui_blocks": [
    {"id": "configuration", "header": {"en": "Heaters"}, "text": {"en": "Pick", "no": "Velg"},
     "configs": ["selected_devices"], "buttons": [], "footer": null, "hidden": false},
    {"id": "reset", "header": {"en": "Reset"}, "text": null, "configs": null,
     "buttons": ["reset"], "footer": null, "hidden": true},
    {"id": "reset", "header": {"en": "Second"}, "hidden": false}
  ],
  "ui_buttons": [
    {"id": "reset", "label": {"en": "Reset"},
     "req": {"serv": "kelvo", "intf_t": "cmd.app.reset", "val": "all"}, "hidden": false}
  ],
  "auth": {"type": "oauth2_code_grant", "code_grant_login_page_url": "/oauth/authorize",
           "auth_endpoint": "/api/auth"},
  "init_flow": ["auth", "configuration"],
  "services": [{"name": "kelvo", "alias": "Heaters", "address": "/rt:ad/rn:kelvo/ad:1",
                "interfaces": [{"intf_t": "in", "msg_t": "cmd.app.get_manifest",
                                "val_t": "null", "ver": "1"}]}]
})";

class LoaderTest : public ::testing::Test {
 protected:
  // The loader is given the root directory and finds the template below it. No data folder is
  // made, so a test sees the bare template unless it adds one.
  void SetUp() override {
    std::filesystem::create_directories(dir_.Path() + "/defaults");
    dir_.WriteFile("defaults/app-manifest.json", kTemplate);
  }
  testutil::TempDir dir_;
};

TEST_F(LoaderTest, EveryLoadIsAFreshIndependentManifest) {
  auto loader = NewLoader(dir_.Path());
  auto first = loader->Load();
  ASSERT_TRUE(first) << first.error().Text();
  auto second = loader->Load();
  ASSERT_TRUE(second);
  // Two loads by one loader must not share an object, or an edit through one caller's pointer
  // would show up in the other's manifest.
  ASSERT_NE(first->get(), second->get());

  (*first)->GetUIBlock("configuration")->Hide();
  (*first)->GetAppConfig("selected_devices")->Show();
  // The template has the block visible and the field hidden. The edits above flipped both in the
  // first manifest, so false and true here prove that nested parts are separate too.
  EXPECT_FALSE((*second)->GetUIBlock("configuration")->hidden);
  EXPECT_TRUE((*second)->GetAppConfig("selected_devices")->hidden);
}

TEST_F(LoaderTest, LookupsReturnTheFirstMatchOrNothing) {
  auto manifest = NewLoader(dir_.Path())->Load();
  ASSERT_TRUE(manifest);
  auto& m = **manifest;
  ASSERT_NE(m.GetUIBlock("reset"), nullptr);
  // Of the two blocks with this id the earlier one is found, so the header reads "Reset" and not
  // "Second".
  EXPECT_EQ(m.GetUIBlock("reset")->header, (MultilingualLabel{{{"en", "Reset"}}}));
  EXPECT_EQ(m.GetUIBlock("Reset"), nullptr);
  EXPECT_EQ(m.GetUIBlock("missing"), nullptr);
  EXPECT_EQ(m.GetAppConfig("missing"), nullptr);
  ASSERT_NE(m.GetButton("reset"), nullptr);
  EXPECT_EQ(m.GetButton("reset")->req.interface_type, "cmd.app.reset");

  // A pointer edits the manifest itself.
  m.GetUIBlock("reset")->Show();
  // Index 1 is the first "reset" block, loaded with hidden true. Seeing false here means
  // GetUIBlock gave out the stored element and not a copy.
  EXPECT_FALSE((*m.ui_blocks)[1].hidden);
}

TEST_F(LoaderTest, WritesEveryMemberWithStatesAndConfigStateEmptyWhenNotGiven) {
  auto manifest = NewLoader(dir_.Path())->Load();
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)->app_state, lifecycle::AppStates{});
  EXPECT_TRUE((*manifest)->config_state.is_null());

  auto json = (*manifest)->SerializeToJson();
  ASSERT_TRUE(json);
  // Keys in declared order, nothing left out, "hidden" written when false.
  EXPECT_THAT(*json,
              StartsWith(R"({"configs":[{"id":"selected_devices","label":{"en":"Heaters"},)"
                         R"("val_t":"str_array","ui":{"type":"list_checkbox","select":null},)"
                         R"("val":{"default":[]},"is_required":false,"config_point":"any",)"
                         R"("hidden":true}],"ui_blocks":[{"id":"configuration",)"));
  // The second "reset" block gave only id, header and hidden. Its other members still appear, as
  // null.
  EXPECT_THAT(*json, HasSubstr(R"({"id":"reset","header":{"en":"Second"},"text":null,)"
                               R"("configs":null,"buttons":null,"footer":null,"hidden":false})"));
  // The template sets three auth members; the other four are written as empty strings, in their
  // declared places between them.
  EXPECT_THAT(*json,
              HasSubstr(R"("auth":{"type":"oauth2_code_grant",)"
                        R"("code_grant_login_page_url":"/oauth/authorize","redirect_url":"",)"
                        R"("client_id":"","secret":"","partner_id":"",)"
                        R"("auth_endpoint":"/api/auth"})"));
  EXPECT_THAT(*json, HasSubstr(R"("interfaces":[{"intf_t":"in","msg_t":"cmd.app.get_manifest",)"
                               R"("val_t":"null","ver":"1"}]}],"app_state":{"app":"",)"
                               R"("connection":"","config":"","auth":"","last_error_text":"",)"
                               R"("last_error_code":""},"config_state":null})"));

  // What is written reads back to the same bytes.
  auto again = New();
  // New gives a manifest with no file behind it, so the template's values can only reach it
  // through ReadJson.
  ASSERT_TRUE(again->ReadJson(nlohmann::json::parse(*json)));
  EXPECT_EQ(again->SerializeToJson().value(), *json);
}

TEST_F(LoaderTest, OptionsAndConfigStateAreWrittenInTheirDeclaredOrder) {
  auto manifest = NewLoader(dir_.Path())->Load();
  ASSERT_TRUE(manifest);
  (*manifest)->GetAppConfig("selected_devices")->ui.select =
      SelectOptions({{"d1", {{{"en", "d1"}}}}, {"d2", std::nullopt}});
  (*manifest)->config_state =
      nlohmann::ordered_json::parse(R"({"mqtt_server_uri":"tcp://h","log_level":"info"})");
  auto json = (*manifest)->SerializeToJson();
  ASSERT_TRUE(json);
  // An option without a label keeps the key with null: d2 shows it next to d1, which has one.
  EXPECT_THAT(*json, HasSubstr(R"("select":[{"val":"d1","label":{"en":"d1"}},)"
                               R"({"val":"d2","label":null}]})"));
  // These keys are not in alphabetical order. ordered_json keeps them as inserted, where plain
  // nlohmann::json would sort log_level first.
  EXPECT_THAT(*json, HasSubstr(R"("config_state":{"mqtt_server_uri":"tcp://h",)"
                               R"("log_level":"info"}})"));
  // No options give null, the same as the template's select, and not an empty array.
  EXPECT_TRUE(SelectOptions({}).is_null());
}

TEST_F(LoaderTest, DataFileOverridesTheMembersItNames) {
  std::filesystem::create_directories(dir_.Path() + "/data");
  dir_.WriteFile("data/app-manifest.json", R"({"init_flow": ["configuration"]})");
  auto manifest = NewLoader(dir_.Path())->Load();
  ASSERT_TRUE(manifest) << manifest.error().Text();
  // The list is replaced and not added to: the template's auth and configuration entries become
  // configuration alone.
  EXPECT_EQ((*manifest)->init_flow, (std::optional<std::vector<std::string>>{{"configuration"}}));
  EXPECT_NE((*manifest)->GetUIBlock("configuration"), nullptr);
}

TEST(Loader, FailsWithoutFilesAndOnMistypedMembers) {
  testutil::TempDir dir;
  auto missing = NewLoader(dir.Path())->Load();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(),
              StartsWith("manifest loader: failed to load the manifest: storage: "));

  std::filesystem::create_directories(dir.Path() + "/defaults");
  // Valid JSON, but the number 7 sits where id needs a string. The load must fail instead of
  // converting it.
  dir.WriteFile("defaults/app-manifest.json", R"({"ui_blocks": [{"id": 7}]})");
  auto mistyped = NewLoader(dir.Path())->Load();
  ASSERT_FALSE(mistyped);
  EXPECT_THAT(mistyped.error().Text(),
              HasSubstr("json: cannot unmarshal number into field AppUBLock.id of type string"));
}

}  // namespace
}  // namespace kelvo::manifest

namespace kelvo::manifest {
namespace {

// The template shipped with the service has what the application fills in.
TEST(ShippedManifest, HasTheBlocksFieldAndLoginPathsTheAppCompletes) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir.Path() + "/defaults");
  // Copied under a temporary root, so that the loader sees its usual layout and no data file can
  // override the shipped template.
  std::filesystem::copy_file(std::string(KELVO_DEFAULTS_DIR) + "/app-manifest.json",
                             dir.Path() + "/defaults/app-manifest.json");
  auto loaded = NewLoader(dir.Path())->Load();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  auto& m = **loaded;
  ASSERT_NE(m.GetUIBlock("configuration"), nullptr);
  ASSERT_NE(m.GetUIBlock("reset"), nullptr);
  EXPECT_TRUE(m.GetUIBlock("reset")->hidden);
  auto* field = m.GetAppConfig("selected_devices");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->value_type, "str_array");
  EXPECT_TRUE(field->hidden);
  EXPECT_TRUE(m.auth.code_grant_login_page_url.starts_with("/"));
  EXPECT_TRUE(m.auth.auth_endpoint.starts_with("/"));
  EXPECT_TRUE(m.auth.client_id.empty());
  // Every block shows fields and buttons that exist; every button reaches
  // the app's own service with one of its commands.
  for (const auto& block : *m.ui_blocks) {
    // configs and buttons may be null, as in a block with nothing to show; that counts as an empty
    // list.
    for (const auto& id : block.configs.value_or(std::vector<std::string>{})) {
      EXPECT_NE(m.GetAppConfig(id), nullptr) << block.id << " shows " << id;
    }
    for (const auto& id : block.buttons.value_or(std::vector<std::string>{})) {
      EXPECT_NE(m.GetButton(id), nullptr) << block.id << " shows " << id;
    }
  }
  for (const auto& button : *m.ui_buttons) {
    EXPECT_EQ(button.req.service, "kelvo") << button.id;
    EXPECT_THAT(button.req.interface_type,
                ::testing::AnyOf("cmd.app.reset", "cmd.auth.logout"))
        << button.id;
  }
  // Written back, it reads the same.
  auto json = m.SerializeToJson();
  ASSERT_TRUE(json);
  auto again = New();
  ASSERT_TRUE(again->ReadJson(nlohmann::json::parse(*json)));
  EXPECT_EQ(again->SerializeToJson().value(), *json);
}

}  // namespace
}  // namespace kelvo::manifest
