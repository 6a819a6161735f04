/*
 * Exercises the adapter, its stored state and single things, using real state files in a temporary
 * directory and fakes for the publisher, factory, connector and clock. The adapter fixture can
 * rebuild everything except the directory, which imitates a restart of the service. Tests usually
 * act, then compare three places: the messages taken from the publisher, the live things, and the
 * JSON on disk. Taking messages empties the recording, so many tests do it once just to discard
 * the reports of their setup. Later tests drive the state and a single thing directly, without an
 * adapter.
 */
#include "adapter/adapter.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "adapter/cache/reporting_cache.h"
#include "adapter/service.h"
#include "adapter/state.h"
#include "adapter/test_doubles.h"
#include "adapter/thing.h"
#include "storage/json_members.h"
#include "testutil/temp_dir.h"

namespace kelvo::adapter {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using fakes::FakeConnector;
using fakes::RecordingPublisher;
using fakes::ServiceTopic;
using fakes::TestFactory;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Computes the checksum the state file is expected to hold: the zlib CRC-32, started at 0, over
// the exact bytes of the published inclusion report.
uint32_t Crc32(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The types of the published messages, in order.
std::vector<std::string> Types(const std::vector<RecordingPublisher::Published>& published) {
  std::vector<std::string> out;
  for (const auto& p : published) out.push_back(p.message.type);
  return out;
}

// The adapter starts uninitialized with an empty state. Tests that need the initialized behaviour
// call InitializeThings themselves.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { Restart(); }

  // A new adapter over the same state file, as after a restart of the
  // service.
  void Restart() {
    auto state = NewState(dir_.Path());
    // A fatal assertion in a helper returns from the helper alone, and the test body would go on
    // after a call made from there.
    ASSERT_TRUE(state.has_value()) << state.error().Text();
    state_ = *state;
    // The fakes are replaced as well, so recorded messages, forced failures and the count of
    // things made start afresh after a restart.
    publisher_ = std::make_shared<RecordingPublisher>();
    factory_ = std::make_shared<TestFactory>();
    adapter_ = NewAdapter(publisher_, factory_, state_, "kelvo", "1");
  }

  // Creates a thing without info. An empty custom address lets the state allocate the next number.
  void Create(std::string id, std::string custom_address = "") {
    ThingSeed seed{std::move(id), std::nullopt, std::move(custom_address)};
    ASSERT_TRUE(adapter_->CreateThing(seed).has_value());
  }

  // Parses the file anew on each call, so expectations on it check what was saved and not what the
  // state holds in memory.
  json StateFile() const { return json::parse(dir_.ReadFile("data/adapter.json")); }

  // Survives Restart, which is what carries the records over. Declared first, it is destroyed
  // last, after the members that work on its files.
  testutil::TempDir dir_;
  std::shared_ptr<State> state_;
  std::shared_ptr<RecordingPublisher> publisher_;
  std::shared_ptr<TestFactory> factory_;
  std::shared_ptr<Adapter> adapter_;
};

// A and B get 1 and 2. After A is destroyed C gets 3, not the freed 1, and because the counter is
// stored, D gets 4 after the restart.
TEST_F(AdapterTest, AddressesAreAllocatedInOrderAndNeverReused) {
  Create("A");
  Create("B");
  EXPECT_EQ(adapter_->ExchangeID("A"), "1");
  EXPECT_EQ(adapter_->ExchangeID("B"), "2");
  ASSERT_TRUE(adapter_->DestroyThingByID("A").has_value());
  Create("C");
  EXPECT_EQ(adapter_->ExchangeID("C"), "3");
  EXPECT_EQ(adapter_->ExchangeID("A"), std::nullopt);
  EXPECT_EQ(StateFile()["address_index"], 3);

  Restart();
  Create("D");
  EXPECT_EQ(adapter_->ExchangeID("D"), "4");
}

// The custom address bypasses allocation: the stored counter is still 0 after A, so B receives 1.
TEST_F(AdapterTest, CustomAddressIsUsedAsItIsAndLeavesTheCounterAlone) {
  Create("A", "dev-9");
  EXPECT_EQ(adapter_->ExchangeID("A"), "dev-9");
  EXPECT_EQ(adapter_->ExchangeAddress("dev-9"), "A");
  ASSERT_NE(adapter_->ThingByAddress("dev-9"), nullptr);
  EXPECT_EQ(StateFile()["address_index"], 0);
  Create("B");
  EXPECT_EQ(adapter_->ExchangeID("B"), "1");
}

TEST_F(AdapterTest, CreatedThingIsAnnouncedRegisteredAndConnected) {
  Create("A");
  auto published = publisher_->Take();
  ASSERT_THAT(Types(published), ElementsAre("evt.thing.inclusion_report"));
  EXPECT_EQ(published[0].channel, "adapter");
  EXPECT_EQ(published[0].message.value_type, "object");
  EXPECT_EQ(json::parse(published[0].Value())["address"], "1");
  auto thing = adapter_->ThingByID("A");
  ASSERT_NE(thing, nullptr);
  EXPECT_EQ(adapter_->ThingByAddress("1"), thing);
  // Registration connects the thing at once, even though the adapter has not been initialized.
  EXPECT_EQ(factory_->Connector("1")->connects, 1);
}

// A holds address 1 and C address 2. With seeds A and B, C is destroyed and B is created at 3,
// since the counter moves on from 2.
TEST_F(AdapterTest, EnsureThingsDestroysUnseededCreatesMissingAndKeepsTheRest) {
  ASSERT_TRUE(adapter_->CreateThing({"A", json{{"alias", "old"}}, ""}).has_value());
  Create("C");
  // Held to compare pointers later: a kept thing must be the same object, not a rebuilt one.
  auto a = adapter_->ThingByID("A");
  publisher_->Take();

  // A's seed carries a different alias on purpose, to show that a kept record is not rewritten
  // from its seed.
  ThingSeeds seeds{{"A", json{{"alias", "new"}}, ""}, {"B", std::nullopt, ""}};
  ASSERT_TRUE(adapter_->EnsureThings(seeds).has_value());

  auto published = publisher_->Take();
  // Destruction comes before creation, so the exclusion report of C precedes the inclusion report
  // of B.
  ASSERT_THAT(Types(published),
              ElementsAre("evt.thing.exclusion_report", "evt.thing.inclusion_report"));
  EXPECT_EQ(published[0].Value(), R"({"address":"2"})");
  EXPECT_EQ(published[0].message.service, "kelvo");
  EXPECT_EQ(json::parse(published[1].Value())["address"], "3");

  // C is gone from the state and the live things, and was told so.
  EXPECT_EQ(adapter_->ExchangeID("C"), std::nullopt);
  EXPECT_EQ(adapter_->ThingByAddress("2"), nullptr);
  EXPECT_EQ(factory_->Connector("2")->disconnects, 1);
  // B is live at the next address.
  EXPECT_EQ(adapter_->ExchangeID("B"), "3");
  EXPECT_NE(adapter_->ThingByID("B"), nullptr);
  // A is the same live thing with its stored info unchanged.
  EXPECT_EQ(adapter_->ThingByID("A"), a);
  EXPECT_EQ(StateFile()["things"]["A"]["info"], json({{"alias", "old"}}));
  EXPECT_EQ(adapter_->Things().size(), 2u);
}

// An empty list is a real selection of nothing, not a request to leave things as they are.
TEST_F(AdapterTest, EnsureThingsWithoutSeedsDestroysEveryThing) {
  Create("A");
  Create("B");
  publisher_->Take();
  ASSERT_TRUE(adapter_->EnsureThings({}).has_value());
  EXPECT_THAT(Types(publisher_->Take()),
              ElementsAre("evt.thing.exclusion_report", "evt.thing.exclusion_report"));
  EXPECT_THAT(adapter_->Things(), IsEmpty());
  // The member stays in the file as an empty object; it is neither left out nor null.
  EXPECT_EQ(StateFile()["things"], json::object());
}

TEST_F(AdapterTest, DestroyingWhatIsNotThere) {
  Create("A");
  publisher_->Take();
  // An unknown ID is no error and tells nobody.
  ASSERT_TRUE(adapter_->DestroyThingByID("nobody").has_value());
  EXPECT_THAT(publisher_->Take(), IsEmpty());
  // An unknown address still gets its exclusion report.
  ASSERT_TRUE(adapter_->DestroyThingByAddress("42").has_value());
  auto published = publisher_->Take();
  ASSERT_THAT(Types(published), ElementsAre("evt.thing.exclusion_report"));
  EXPECT_EQ(published[0].Value(), R"({"address":"42"})");
  // A was live throughout and must not be affected by either call.
  EXPECT_NE(adapter_->ThingByID("A"), nullptr);
}

TEST_F(AdapterTest, DestroyAllThingsKeepsTheAdapterInitialized) {
  Create("A");
  Create("B");
  // Replaces the live A and B with newly built ones. Their unchanged reports are not repeated, and
  // the Take below discards the creation reports.
  ASSERT_TRUE(adapter_->InitializeThings().has_value());
  publisher_->Take();
  ASSERT_TRUE(adapter_->DestroyAllThings().has_value());
  EXPECT_EQ(publisher_->Take().size(), 2u);
  EXPECT_THAT(adapter_->Things(), IsEmpty());
  // Destroying the things does not undo initialization, so a later selection can still revive
  // records without a live thing.
  EXPECT_TRUE(adapter_->IsInitialized());
}

// Publishing is the last step of a destruction, so its failure is reported although the record and
// the live thing have already been removed. The expected text shows both layers adding their
// prefix.
TEST_F(AdapterTest, FailedExclusionReportEndsTheDestruction) {
  Create("A");
  publisher_->FailWith("publish refused");
  auto st = adapter_->DestroyAllThings();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "adapter: failed to destroy thing with ID A: adapter: failed to send exclusion report "
            "for thing with address 1: publish refused");
  // The record and the live thing are gone all the same.
  EXPECT_EQ(adapter_->ExchangeID("A"), std::nullopt);
  EXPECT_EQ(adapter_->ThingByAddress("1"), nullptr);
}

TEST_F(AdapterTest, InitializeThingsRegistersAllOrNothing) {
  Create("A");
  Create("B");
  Create("C");
  Restart();
  ASSERT_FALSE(adapter_->IsInitialized());
  EXPECT_THAT(adapter_->Things(), IsEmpty());

  // The records are visited in ID order here, so A and B are made first.
  factory_->FailFor({"3"});
  auto st = adapter_->InitializeThings();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "adapter: failed to create thing with address 3: factory: cannot make the thing");
  // Counts the two things built before C failed; the failed attempt itself is not counted.
  EXPECT_EQ(factory_->Made(), 2);
  EXPECT_FALSE(adapter_->IsInitialized());
  EXPECT_THAT(adapter_->Things(), IsEmpty());
  EXPECT_EQ(adapter_->ThingByID("A"), nullptr);
  // A was built, but registration, which connects, starts only after the last record has been
  // built.
  EXPECT_EQ(factory_->Connector("1")->connects, 0);
  // The stored records still answer.
  EXPECT_EQ(adapter_->ExchangeAddress("3"), "C");

  factory_->FailFor({});
  ASSERT_TRUE(adapter_->InitializeThings().has_value());
  EXPECT_TRUE(adapter_->IsInitialized());
  EXPECT_EQ(adapter_->Things().size(), 3u);
  for (const char* address : {"1", "2", "3"}) {
    EXPECT_EQ(factory_->Connector(address)->connects, 1) << address;
  }
  // Once initialized, nothing more is done.
  ASSERT_TRUE(adapter_->InitializeThings().has_value());
  // Two things from the failed attempt plus three from the successful one. The repeated call
  // returned early and added none.
  EXPECT_EQ(factory_->Made(), 5);
}

TEST_F(AdapterTest, InclusionReportIsAnnouncedAgainOnlyWhenItChanged) {
  Create("A");
  auto first = publisher_->Take();
  ASSERT_EQ(first.size(), 1u);
  const uint32_t checksum = StateFile()["things"]["A"]["inclusion_checksum"].get<uint32_t>();
  EXPECT_EQ(checksum, Crc32(first[0].Value()));

  // Unchanged after a restart: nothing is published.
  Restart();
  // The new factory builds a report with the same bytes, so its checksum equals the stored one and
  // nothing is sent.
  ASSERT_TRUE(adapter_->InitializeThings().has_value());
  EXPECT_THAT(publisher_->Take(), IsEmpty());

  // Changed, but the publish fails: the checksum stays and initialization
  // fails as a whole.
  Restart();
  // Changes the content of the report, so the checksum no longer matches and a publish is
  // attempted, which then fails.
  factory_->SetProductName("Heater 2");
  publisher_->FailWith("publish refused");
  auto st = adapter_->InitializeThings();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "adapter: failed to send inclusion report for thing with address 1: thing: failed to "
            "send inclusion report: publish refused");
  // If the checksum were stored despite the failure, the retry below would take the report for
  // unchanged and not announce it.
  EXPECT_EQ(StateFile()["things"]["A"]["inclusion_checksum"], checksum);

  // The same adapter is used again without a restart: a failed initialization can simply be
  // repeated.
  publisher_->FailWith(std::nullopt);
  ASSERT_TRUE(adapter_->InitializeThings().has_value());
  auto second = publisher_->Take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(json::parse(second[0].Value())["product_name"], "Heater 2");
  const uint32_t changed = StateFile()["things"]["A"]["inclusion_checksum"].get<uint32_t>();
  EXPECT_NE(changed, checksum);
  EXPECT_EQ(changed, Crc32(second[0].Value()));
}

// A creation that fails after the record was stored leaves the heater dead
// until the selection is repeated: the repeated EnsureThings must bring it to
// life, and must fail for as long as it cannot.
struct DormantCase {
  const char* name;
  bool factory_fails;
  bool publish_fails;
  // The text of the second, repeated selection. It says "restore" because that call goes through
  // the revival of a stored record, not through a creation.
  const char* error;
};

// Runs the same test for a factory that fails and for an announcement that fails, the two steps
// that follow storing the record.
class DormantThingTest : public AdapterTest, public ::testing::WithParamInterface<DormantCase> {
 protected:
  // Sets both fakes on each call, so passing false clears whichever failure the case had switched
  // on. Address 1 is the first one a fresh state allocates.
  void Break(bool broken) {
    factory_->FailFor(broken && GetParam().factory_fails ? std::set<std::string>{"1"}
                                                         : std::set<std::string>{});
    publisher_->FailWith(broken && GetParam().publish_fails
                             ? std::optional<std::string>("publish refused")
                             : std::nullopt);
  }
};

TEST_P(DormantThingTest, RepeatedSelectionBringsAStoredThingToLife) {
  // Initializes while the state is still empty, because EnsureThings revives kept records only on
  // an initialized adapter.
  ASSERT_TRUE(adapter_->InitializeThings().has_value());
  const ThingSeeds seeds{{"A", std::nullopt, ""}};
  Break(true);
  // This first call takes the creation path: the record is stored at address 1, then the case's
  // step fails.
  ASSERT_FALSE(adapter_->EnsureThings(seeds).has_value());
  ASSERT_EQ(adapter_->ExchangeID("A"), "1");
  ASSERT_EQ(adapter_->ThingByID("A"), nullptr);

  // Still failing: the repeated selection says so instead of succeeding.
  auto st = adapter_->EnsureThings(seeds);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), GetParam().error);
  EXPECT_EQ(adapter_->ThingByID("A"), nullptr);
  // Holds for both cases, as the fake does not record a publish it refuses.
  EXPECT_THAT(publisher_->Take(), IsEmpty());

  Break(false);
  ASSERT_TRUE(adapter_->EnsureThings(seeds).has_value());
  auto thing = adapter_->ThingByID("A");
  ASSERT_NE(thing, nullptr);
  EXPECT_EQ(adapter_->ServiceByTopic(ServiceTopic("meter_elec", "1")),
            thing->Services("meter_elec")[0]);
  EXPECT_EQ(factory_->Connector("1")->connects, 1);
  auto published = publisher_->Take();
  ASSERT_THAT(Types(published), ElementsAre("evt.thing.inclusion_report"));
  EXPECT_EQ(StateFile()["things"]["A"]["inclusion_checksum"], Crc32(published[0].Value()));
  // The revival reuses the stored address. A second allocation would have raised the counter to 2.
  EXPECT_EQ(StateFile()["address_index"], 1);

  // Alive now: a further selection leaves it alone.
  ASSERT_TRUE(adapter_->EnsureThings(seeds).has_value());
  EXPECT_EQ(adapter_->ThingByID("A"), thing);
  EXPECT_THAT(publisher_->Take(), IsEmpty());
}

// The names end up in the names of the tests, where GoogleTest accepts letters, digits and
// underscores and needs them to be unique.
INSTANTIATE_TEST_SUITE_P(
    Failures, DormantThingTest,
    ::testing::Values(DormantCase{"FactoryFails", true, false,
                                  "adapter: failed to restore thing with ID A: adapter: failed to "
                                  "create thing with address 1: factory: cannot make the thing"},
                      DormantCase{"AnnouncementFails", false, true,
                                  "adapter: failed to restore thing with ID A: adapter: failed to "
                                  "send inclusion report for thing with address 1: thing: failed "
                                  "to send inclusion report: publish refused"}),
    [](const auto& info) { return std::string(info.param.name); });

// Storing A fails on disk but keeps the record in memory. The next selection therefore finds it as
// a kept record without a live thing and revives it instead of creating it.
TEST_F(AdapterTest, RecordKeptInMemoryAfterAFailedSaveComesToLifeAtTheNextSelection) {
  Create("B");
  ASSERT_TRUE(adapter_->InitializeThings().has_value());
  publisher_->Take();
  // A directory in the file's place makes every save fail.
  const std::string file = dir_.File("data/adapter.json");
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);

  // The custom address matters: allocating one would have to save the counter and would fail
  // earlier, before A is added. B is already stored and live, so it needs no save.
  const ThingSeeds seeds{{"B", std::nullopt, ""}, {"A", std::nullopt, "a"}};
  auto st = adapter_->EnsureThings(seeds);
  ASSERT_FALSE(st.has_value());
  // Only the beginning is compared, because the text continues with the storage's own error.
  EXPECT_THAT(st.error().Text(),
              StartsWith("adapter: failed to create thing with ID A: adapter: failed to create "
                         "state for thing with ID A: adapter: failed to persist state of thing "
                         "with ID A: state: failed to persist state of a thing with ID A: "));
  EXPECT_EQ(adapter_->ExchangeID("A"), "a");
  EXPECT_EQ(adapter_->ThingByID("A"), nullptr);

  // Removes the empty directory, so the file can be written again.
  std::filesystem::remove(file);
  // Reviving A sends its report and stores the checksum, and that save also writes the record that
  // had been kept only in memory.
  ASSERT_TRUE(adapter_->EnsureThings(seeds).has_value());
  ASSERT_NE(adapter_->ThingByID("A"), nullptr);
  EXPECT_EQ(adapter_->ThingByAddress("a"), adapter_->ThingByID("A"));
  auto published = publisher_->Take();
  ASSERT_THAT(Types(published), ElementsAre("evt.thing.inclusion_report"));
  EXPECT_EQ(json::parse(published[0].Value())["address"], "a");
  // The record reached the file with the announcement's checksum.
  EXPECT_EQ(StateFile()["things"]["A"]["address"], "a");
  EXPECT_EQ(StateFile()["things"]["A"]["inclusion_checksum"], Crc32(published[0].Value()));
}

// C is not among the seeds and would be destroyed by a valid selection. Its survival shows that
// the check for repeated IDs runs before the first destruction.
TEST_F(AdapterTest, SeedsThatRepeatAnIdAreRefusedBeforeAnythingChanges) {
  Create("C");
  ASSERT_TRUE(adapter_->InitializeThings().has_value());
  publisher_->Take();
  // The raw text is compared at the end, which also proves that no address was allocated and the
  // counter did not move.
  const std::string before = dir_.ReadFile("data/adapter.json");

  auto st = adapter_->EnsureThings(
      {{"A", std::nullopt, ""}, {"B", std::nullopt, ""}, {"A", json{{"alias", "x"}}, ""}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "adapter: thing ID A is seeded more than once");
  EXPECT_EQ(adapter_->ExchangeID("A"), std::nullopt);
  EXPECT_EQ(adapter_->ExchangeID("B"), std::nullopt);
  EXPECT_NE(adapter_->ThingByID("C"), nullptr);
  EXPECT_EQ(adapter_->Things().size(), 1u);
  EXPECT_THAT(publisher_->Take(), IsEmpty());
  EXPECT_EQ(dir_.ReadFile("data/adapter.json"), before);
}

// After the restart A is just a record, while B, created before initialization, is live.
// InitializeThings builds both, so B's first live thing has to give way.
TEST_F(AdapterTest, InitializeThingsDisconnectsALiveThingItReplaces) {
  Create("A");
  Restart();
  // Created before initialization: live and connected at once.
  Create("B");
  auto early = adapter_->ThingByID("B");
  // Kept in a variable because the factory returns the newer connector for address 2 once B has
  // been rebuilt.
  auto early_connector = factory_->Connector("2");
  publisher_->Take();

  ASSERT_TRUE(adapter_->InitializeThings().has_value());
  EXPECT_EQ(adapter_->Things().size(), 2u);
  auto live = adapter_->ThingByID("B");
  ASSERT_NE(live, nullptr);
  EXPECT_NE(live, early);
  // The replaced connector must end with as many disconnects as connects, or it would keep running
  // for a thing nobody holds.
  EXPECT_EQ(early_connector->connects, 1);
  EXPECT_EQ(early_connector->disconnects, 1);
  // Now the connector of the replacement, connected once and still in use.
  EXPECT_EQ(factory_->Connector("2")->connects, 1);
  EXPECT_EQ(factory_->Connector("2")->disconnects, 0);
  // Both reports are unchanged, so neither is announced again.
  EXPECT_THAT(publisher_->Take(), IsEmpty());
}

struct CreateFailureCase {
  const char* name;
  ThingSeed seed;
  bool factory_fails;
  const char* error;
  // Whether the record is expected to remain after the failure, which depends on the step that
  // failed.
  bool stored;
};

class CreateThingFailureTest : public AdapterTest,
                               public ::testing::WithParamInterface<CreateFailureCase> {};

TEST_P(CreateThingFailureTest, ReportsTheStepAndKeepsWhatWasStored) {
  const auto& c = GetParam();
  // The seeds of the cases bring no address, so the fresh state gives A address 1, the one the
  // factory is told to refuse.
  if (c.factory_fails) factory_->FailFor({"1"});
  auto st = adapter_->CreateThing(c.seed);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), c.error);
  // The stored record is checked by ID; the live thing, checked by address below, must be missing
  // in both cases.
  EXPECT_EQ(adapter_->ExchangeID("A").has_value(), c.stored);
  EXPECT_EQ(adapter_->ThingByAddress("1"), nullptr);
  EXPECT_THAT(publisher_->Take(), IsEmpty());
}

// The factory runs after the record was added, so the record stays. Info holding infinity has no
// JSON form and is refused before the record is added, so nothing stays. In the first text the
// same prefix appears twice because CreateThing and its inner step each add one.
INSTANTIATE_TEST_SUITE_P(
    Steps, CreateThingFailureTest,
    ::testing::Values(
        CreateFailureCase{"FactoryFails",
                          {"A", std::nullopt, ""},
                          true,
                          "adapter: failed to create thing with ID A: adapter: failed to create "
                          "thing with ID A: factory: cannot make the thing",
                          true},
        CreateFailureCase{"InfoCannotBeWritten",
                          {"A", json{{"v", std::numeric_limits<double>::infinity()}}, ""},
                          false,
                          "adapter: failed to create thing with ID A: adapter: failed to create "
                          "state for thing with ID A: adapter: failed to marshal additional "
                          "information associated with thing with ID A: json: unsupported value: "
                          "+Inf",
                          false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdapterTest, AllNodesReportListsEveryLiveThing) {
  ASSERT_TRUE(adapter_->SendConnectivityReport().has_value());
  auto none = publisher_->Take();
  ASSERT_THAT(Types(none), ElementsAre("evt.network.all_nodes_report"));
  // Without live things the report is still published, with null as its value.
  EXPECT_EQ(none[0].Value(), "null");
  EXPECT_EQ(none[0].message.service, "kelvo");

  Create("A");
  Create("B");
  // Gives the second thing a state different from the first one's, so mixed-up reports would be
  // noticed.
  factory_->Connector("2")->SetDetails({"DOWN", std::nullopt, "", "indirect"});
  publisher_->Take();
  ASSERT_TRUE(adapter_->SendConnectivityReport().has_value());
  auto all = publisher_->Take();
  ASSERT_EQ(all.size(), 1u);
  auto reports = json::parse(all[0].Value());
  ASSERT_TRUE(reports.is_array());
  ASSERT_EQ(reports.size(), 2u);
  // The position is predictable because live things are visited in the string order of their
  // addresses, "1" before "2".
  EXPECT_EQ(reports[0]["address"], "1");
  EXPECT_EQ(reports[0]["status"], "UP");
  EXPECT_EQ(reports[1]["address"], "2");
  EXPECT_EQ(reports[1]["status"], "DOWN");
  EXPECT_EQ(reports[1]["conn_type"], "indirect");
}

TEST_F(AdapterTest, FindsThingsAndServicesByTopicAndName) {
  Create("A");
  Create("B");
  auto b = adapter_->ThingByID("B");
  // An incoming command topic is the service's topic with a message prefix in front, and lookups
  // have to cope with that prefix.
  const std::string command = "pt:j1/mt:cmd" + ServiceTopic("meter_elec", "2");
  EXPECT_EQ(adapter_->ThingByTopic(command), b);
  auto service = adapter_->ServiceByTopic(command);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->Topic(), ServiceTopic("meter_elec", "2"));
  // No thing has address 7, so the lookup goes through all live things and ends with null.
  EXPECT_EQ(adapter_->ServiceByTopic("pt:j1/mt:cmd" + ServiceTopic("meter_elec", "7")), nullptr);
  EXPECT_EQ(adapter_->Services("meter_elec").size(), 2u);
  // An empty name selects everything: two things with two services each.
  EXPECT_EQ(adapter_->Services("").size(), 4u);
}

// One thread looks things up, one sends reports and one writes to a record, while the main thread
// creates and destroys a thing. It covers the order of the adapter's lock before the state's lock
// and is most telling under a thread sanitizer.
TEST_F(AdapterTest, ChangesLookupsAndReportsRunTogetherSafely) {
  Create("keep");
  constexpr int kRounds = 20;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  readers.emplace_back([&] {
    while (!done) {
      (void)adapter_->ThingByTopic(ServiceTopic("meter_elec", "1"));
      (void)adapter_->Services("");
      (void)adapter_->ExchangeID("keep");
      (void)adapter_->ThingByID("churn");
    }
  });
  // Both calls work on a copied list of things, so "churn" may be destroyed while its report is
  // being made; the shared pointer keeps the object alive.
  readers.emplace_back([&] {
    while (!done) {
      (void)adapter_->SendConnectivityReport();
      for (const auto& thing : adapter_->Things()) (void)thing->SendConnectivityReport(true);
    }
  });
  // Changes a record without passing through the adapter, so the state's lock is also taken by a
  // thread that does not hold the adapter's.
  readers.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      if (auto record = state_->ByID("keep")) (void)record->SetState(json{{"round", i}});
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // "keep" exists already and stays untouched, so each round creates just "churn", at a new
    // address.
    ASSERT_TRUE(adapter_->EnsureThings({{"keep", std::nullopt, ""}, {"churn", std::nullopt, ""}})
                    .has_value());
    ASSERT_TRUE(adapter_->DestroyThingByID("churn").has_value());
  }
  // Must be set before the joins, since the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(adapter_->Things().size(), 1u);
  // "keep" took address 1 and each of the 20 rounds allocated one more for "churn", which gives
  // 21.
  EXPECT_EQ(StateFile()["address_index"], kRounds + 1);
  EXPECT_EQ(StateFile()["things"].size(), 1u);
  EXPECT_TRUE(StateFile()["things"]["keep"].contains("state"));
}

// A caller's record kept as a thing's stored state; its members are declared
// out of alphabetical order.
struct HeaterState : storage::JsonModel {
  // A value that no stored record in these tests contains, so a target still holding it was not
  // written to.
  std::string mode = "unset";
  bool boost = false;
  // Writes mode before boost. A store that sorted members by name would put boost first, which the
  // tests on the file text would notice.
  void WriteJson(JsonWriter& w) const override {
    w.BeginObject().Key("mode").String(mode).Key("boost").Bool(boost).EndObject();
  }
  // The name given to the reader turns up in decoding errors, as in "HeaterState.mode".
  Status ReadJson(const json& j) override {
    storage::MemberReader r(j, "HeaterState");
    r.Read("mode", mode).Read("boost", boost);
    return r.Finish();
  }
};

// Compares the whole file as text, because indentation, member order and left-out members are all
// part of the expectation. D2 has neither info nor state, and those members are absent instead of
// null.
TEST_F(AdapterTest, StateFileEmbedsInfoAndStateInTheirDeclaredOrder) {
  ASSERT_TRUE(adapter_
                  ->CreateThing(
                      {"D1", nlohmann::ordered_json::parse(R"({"serial":"SN1","model":"X"})"), ""})
                  .has_value());
  // The custom address leaves the counter at 1, the value expected in the file.
  Create("D2", "x");
  auto handle = state_->ByID("D1");
  ASSERT_NE(handle, nullptr);
  HeaterState saved;
  saved.mode = "eco";
  saved.boost = true;
  ASSERT_TRUE(handle->SetState(saved).has_value());

  const auto published = publisher_->Take();
  ASSERT_EQ(published.size(), 2u);
  // Doubled braces are fmt's way to write a literal brace. The two remaining placeholders take the
  // checksums of the reports published for D1 and D2.
  const std::string want = fmt::format(
      "{{\n"
      "\t\"address_index\": 1,\n"
      "\t\"things\": {{\n"
      "\t\t\"D1\": {{\n"
      "\t\t\t\"id\": \"D1\",\n"
      "\t\t\t\"address\": \"1\",\n"
      "\t\t\t\"info\": {{\n"
      "\t\t\t\t\"serial\": \"SN1\",\n"
      "\t\t\t\t\"model\": \"X\"\n"
      "\t\t\t}},\n"
      "\t\t\t\"state\": {{\n"
      "\t\t\t\t\"mode\": \"eco\",\n"
      "\t\t\t\t\"boost\": true\n"
      "\t\t\t}},\n"
      "\t\t\t\"inclusion_checksum\": {}\n"
      "\t\t}},\n"
      "\t\t\"D2\": {{\n"
      "\t\t\t\"id\": \"D2\",\n"
      "\t\t\t\"address\": \"x\",\n"
      "\t\t\t\"inclusion_checksum\": {}\n"
      "\t\t}}\n"
      "\t}}\n"
      "}}",
      Crc32(published[0].Value()), Crc32(published[1].Value()));
  EXPECT_EQ(dir_.ReadFile("data/adapter.json"), want);

  // Read back after a restart, the order stays through the next save; a
  // record without state leaves the target as it was.
  Restart();
  HeaterState loaded;
  ASSERT_TRUE(state_->ByID("D1")->State(loaded).has_value());
  EXPECT_EQ(loaded.mode, "eco");
  EXPECT_TRUE(loaded.boost);
  auto d2 = state_->ByID("D2");
  // Writes back the value it already has, so the file is saved again while its content should stay
  // the same to the byte.
  ASSERT_TRUE(d2->SetInclusionChecksum(d2->GetInclusionChecksum()).has_value());
  EXPECT_EQ(dir_.ReadFile("data/adapter.json"), want);
  // D2 stores neither state nor info. Reading either succeeds, and the target keeps its defaults.
  HeaterState untouched;
  ASSERT_TRUE(d2->State(untouched).has_value());
  EXPECT_EQ(untouched.mode, "unset");
  ASSERT_TRUE(d2->Info(untouched).has_value());
  EXPECT_EQ(untouched.mode, "unset");
}

// Members are read by name, so a file with them in alphabetical order loads like one in declared
// order.
TEST_F(AdapterTest, StateFileWithSortedMembersStillLoads) {
  dir_.WriteFile("data/adapter.json",
                 R"({"address_index":1,"things":{"D1":{"address":"1","id":"D1",)"
                 R"("inclusion_checksum":7,"info":{"model":"X","serial":"SN1"},)"
                 R"("state":{"boost":true,"mode":"eco"}}}})");
  Restart();
  HeaterState loaded;
  auto handle = state_->ByID("D1");
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(handle->State(loaded).has_value());
  EXPECT_EQ(loaded.mode, "eco");
  EXPECT_TRUE(loaded.boost);
  EXPECT_EQ(handle->GetInclusionChecksum(), 7u);

  // The next state written comes in its declared order; the info stays as
  // the file had it.
  loaded.mode = "normal";
  // Replaces the whole stored state with one written by HeaterState, which brings its own order;
  // the info is not rewritten.
  ASSERT_TRUE(handle->SetState(loaded).has_value());
  // Searched as text because parsing into nlohmann::json would sort the members and hide their
  // order.
  const std::string file = dir_.ReadFile("data/adapter.json");
  EXPECT_NE(file.find("\"state\": {\n\t\t\t\t\"mode\": \"normal\",\n\t\t\t\t\"boost\": true\n"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("\"info\": {\n\t\t\t\t\"model\": \"X\",\n\t\t\t\t\"serial\": \"SN1\"\n"),
            std::string::npos)
      << file;
}

// Info is stored as arbitrary JSON, so a number for mode is accepted at creation. The mismatch
// shows up when it is decoded into a type that wants a string there.
TEST_F(AdapterTest, StoredValuesThatDoNotDecodeNameTheThing) {
  ASSERT_TRUE(adapter_->CreateThing({"D1", json{{"mode", 5}}, ""}).has_value());
  HeaterState target;
  auto st = state_->ByID("D1")->Info(target);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "thing state: failed to unmarshal info of a thing with ID D1 into a provided model: "
            "json: cannot unmarshal number into field HeaterState.mode of type string");
  // NaN has no JSON form, so the state is refused while it is being encoded and the record stays
  // without one.
  auto nan = state_->ByID("D1")->SetState(json{{"t", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().Text(),
            "thing state: failed to marshal state of a thing with ID D1 from a provided model: "
            "json: unsupported value: NaN");
  EXPECT_FALSE(StateFile()["things"]["D1"].contains("state"));
}

// A failed save does not roll back memory. Address 1 is allocated, the failed allocation uses up
// 2, and the next one returns 3, so a number is skipped instead of handed out twice.
TEST(StateTest, FailedSaveKeepsTheChangeInMemoryAndLaterSavesWork) {
  testutil::TempDir dir;
  auto state = NewState(dir.Path()).value();
  ASSERT_EQ(state->AllocateAddress().value(), "1");
  // A record with ID A at address 1, without info or state and with checksum 0, added directly
  // without an adapter.
  ASSERT_TRUE(state->Add({"A", "1", std::nullopt, std::nullopt, 0}).has_value());
  auto handle = state->ByID("A");

  // A directory in the file's place makes every save fail.
  const std::string file = dir.File("data/adapter.json");
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);

  auto st = handle->SetInclusionChecksum(7);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(),
              StartsWith("thing state: failed to persist inclusion checksum of a thing with ID A: "
                         "storage: cannot save a configuration file at path "));
  EXPECT_EQ(handle->GetInclusionChecksum(), 7u);
  auto address = state->AllocateAddress();
  ASSERT_FALSE(address.has_value());
  EXPECT_THAT(address.error().Text(), StartsWith("state: failed to persist address index: "));

  std::filesystem::remove(file);
  // This save writes the complete state, so it also brings the checksum 7 to disk, whose own save
  // had failed.
  EXPECT_EQ(state->AllocateAddress().value(), "3");
  auto saved = json::parse(dir.ReadFile("data/adapter.json"));
  EXPECT_EQ(saved["address_index"], 3);
  EXPECT_EQ(saved["things"]["A"]["inclusion_checksum"], 7);
}

TEST(StateTest, NewStateIsEmptyAndAnUnreadableFileIsAnError) {
  testutil::TempDir dir;
  auto fresh = NewState(dir.Path());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_THAT((*fresh)->All(), IsEmpty());

  // The checksum is an unsigned 32-bit number, so -1 makes the load fail. The error is passed on,
  // and the state does not start empty in its place.
  dir.WriteFile("data/adapter.json",
                R"({"address_index":2,"things":{"A":{"id":"A","inclusion_checksum":-1}}})");
  auto bad = NewState(dir.Path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), StartsWith("state: failed to load the initial adapter state: "));
  EXPECT_THAT(bad.error().Text(),
              ::testing::EndsWith("json: cannot unmarshal number into field "
                                  "ThingRecord.inclusion_checksum of type uint32"));
}

// Builds a thing directly from a stored record, without adapter or factory, so its reports and
// service lookup can be checked alone and against a clock the test controls.
class ThingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = NewState(dir_.Path());
    ASSERT_TRUE(state.has_value());
    state_ = *state;
    // Make needs this record, as the thing keeps its inclusion checksum there.
    ASSERT_TRUE(state_->Add({"D1", "1", std::nullopt, std::nullopt, 0}).has_value());
    connector_ = std::make_shared<FakeConnector>(clock_);
  }

  // Without a strategy the thing falls back to its default for connectivity reports, which repeats
  // an unchanged one after more than an hour.
  std::shared_ptr<Thing> Make(std::optional<cache::ReportingStrategy> strategy = std::nullopt) {
    auto report = std::make_shared<records::ThingInclusionReport>();
    report->address = "1";
    report->product_hash = "hash";
    report->alias = "Boiler";
    report->power_source = "ac";
    report->wake_up_interval = "-1";
    report->comm_technology = "cloud";
    // The same object that goes into the thing, so tests can see the services that NewThing enters
    // into it.
    report_ = report;
    std::vector<std::shared_ptr<Service>> services;
    for (const char* name : {"water_heater", "sensor_wattemp", "meter_elec"}) {
      records::Service described;
      described.name = name;
      described.address = ServiceTopic(name, "1");
      services.push_back(NewService(publisher_, described));
    }
    ThingSetup setup{connector_, report, std::move(strategy), clock_};
    return NewThing(publisher_, state_->ByID("D1"), std::move(setup), std::move(services));
  }

  testutil::TempDir dir_;
  // Shared by the connector and the thing, so advancing it moves time for both.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<State> state_;
  std::shared_ptr<FakeConnector> connector_;
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
  std::shared_ptr<records::ThingInclusionReport> report_;
};

TEST_F(ThingTest, InclusionReportListsTheServicesAndIsNotRepeatedUnchanged) {
  auto thing = Make();
  ASSERT_TRUE(report_->services.has_value());
  ASSERT_EQ(report_->services->size(), 3u);
  EXPECT_EQ(report_->services->at(2).name, "meter_elec");
  EXPECT_EQ(thing->InclusionReport(), report_);

  // The argument forces the report. The first call stores the checksum, the unforced second finds
  // it unchanged and returns false, and the forced third publishes again regardless.
  EXPECT_EQ(thing->SendInclusionReport(true).value(), true);
  EXPECT_EQ(thing->SendInclusionReport(false).value(), false);
  EXPECT_EQ(thing->SendInclusionReport(true).value(), true);
  auto published = publisher_->Take();
  ASSERT_THAT(Types(published),
              ElementsAre("evt.thing.inclusion_report", "evt.thing.inclusion_report"));
  EXPECT_EQ(published[0].Value(), report_->SerializeToJson().value());
  // A thing leaves the service name empty, while the reports the adapter publishes itself carry
  // the adapter's name.
  EXPECT_EQ(published[0].message.service, "");
  EXPECT_EQ(state_->ByID("D1")->GetInclusionChecksum(), Crc32(published[0].Value()));
}

TEST_F(ThingTest, ConnectivityReportIsFlatWithDefaultsFilledIn) {
  auto thing = Make();
  ASSERT_EQ(thing->SendConnectivityReport(false).value(), true);
  auto published = publisher_->Take();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].channel, "thing");
  EXPECT_EQ(published[0].subject, "1");
  EXPECT_EQ(published[0].message.type, "evt.network.node_report");
  EXPECT_EQ(published[0].message.value_type, "object");
  // Compared as text, so the order of the members counts too. Fields of the inclusion report and
  // of the connectivity details stand side by side in one object.
  EXPECT_EQ(published[0].Value(),
            R"({"address":"1","hash":"hash","alias":"Boiler","power_source":"ac",)"
            R"("wakeup_interval":"-1","comm_tech":"cloud","status":"UP","operationability":[],)"
            R"("conn_quality":"undefined","conn_type":"unknown"})");
}

TEST_F(ThingTest, ConnectivityReportIsRepeatedOnChangeAfterTheHourOrWhenForced) {
  struct Step {
    // Added to the clock before the step's report, so it counts from the previous step, not from
    // the start.
    std::chrono::milliseconds advance;
    const char* status;
    bool force;
    bool sent;
  };
  // The hour runs from the last report sent. The change goes out at minute 59, so minute 119 is
  // exactly 60 minutes later and stays silent, and one millisecond more triggers the repeat.
  // Counted from the first report, minute 119 would already have been due.
  const std::vector<Step> steps = {
      {0ms, "UP", false, true},       // nothing reported yet
      {59min, "UP", false, false},    // unchanged within the hour
      {0ms, "DOWN", false, true},     // changed
      {0ms, "DOWN", true, true},      // forced
      {60min, "DOWN", false, false},  // exactly one hour is not more than one hour
      {1ms, "DOWN", false, true},     // more than one hour
  };
  auto thing = Make();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock_->Advance(steps[i].advance);
    connector_->SetDetails({steps[i].status, std::nullopt, "", ""});
    auto sent = thing->SendConnectivityReport(steps[i].force);
    ASSERT_TRUE(sent.has_value()) << i;
    EXPECT_EQ(*sent, steps[i].sent) << "step " << i;
    // The returned flag has to agree with what was really published.
    EXPECT_EQ(publisher_->Take().size(), steps[i].sent ? 1u : 0u) << "step " << i;
  }
}

// With this strategy time plays no part: 48 hours later an unchanged report is still not repeated,
// where the default would have sent it.
TEST_F(ThingTest, ConnectivityStrategyOfTheSetupReplacesTheHourlyOne) {
  auto thing = Make(cache::ReportWhenChanged());
  ASSERT_TRUE(thing->SendConnectivityReport(false).value());
  clock_->Advance(48h);
  EXPECT_FALSE(thing->SendConnectivityReport(false).value());
}

// Each kind of report adds its own prefix to the publisher's error, and a failed attempt must not
// count as reported.
TEST_F(ThingTest, FailedPublishRecordsNothing) {
  auto thing = Make();
  publisher_->FailWith("publish refused");
  auto node = thing->SendConnectivityReport(false);
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().Text(), "thing: failed to send node report: publish refused");
  auto inclusion = thing->SendInclusionReport(false);
  ASSERT_FALSE(inclusion.has_value());
  EXPECT_EQ(inclusion.error().Text(), "thing: failed to send inclusion report: publish refused");
  // Still the 0 the record was added with, so the next unforced inclusion report is seen as
  // changed.
  EXPECT_EQ(state_->ByID("D1")->GetInclusionChecksum(), 0u);
  auto ping = thing->SendPingReport();
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(ping.error().Text(), "thing: failed to send ping report: publish refused");

  publisher_->FailWith(std::nullopt);
  // Neither call is forced. That both send shows the failed attempts were not remembered as
  // reports.
  EXPECT_TRUE(thing->SendConnectivityReport(false).value());
  EXPECT_TRUE(thing->SendInclusionReport(false).value());
}

TEST_F(ThingTest, PingReportCarriesTheTruncatedDelay) {
  auto thing = Make();
  // 1900 microseconds are 1.9 milliseconds. The report says 1, where rounding would give 2.
  connector_->SetPingTime(1900us);
  ASSERT_TRUE(thing->SendPingReport().has_value());
  auto published = publisher_->Take();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].channel, "thing");
  EXPECT_EQ(published[0].message.type, "evt.ping.report");
  EXPECT_EQ(published[0].Value(), R"({"address":"1","delay":1,"status":"SUCCESS"})");
}

TEST_F(ThingTest, ServicesAreFoundByTopicSuffixAndName) {
  auto thing = Make();
  struct Case {
    std::string topic;
    const char* found;  // service name, or nullptr
  };
  // The whole service topic has to stand at the end of the given topic. A prefix in front is fine,
  // but addresses 2 and 11 and the shortened service name must not match.
  const std::vector<Case> cases = {
      {"pt:j1/mt:cmd" + ServiceTopic("meter_elec", "1"), "meter_elec"},
      {ServiceTopic("sensor_wattemp", "1"), "sensor_wattemp"},
      {"pt:j1/mt:cmd" + ServiceTopic("meter_elec", "2"), nullptr},
      {"pt:j1/mt:cmd" + ServiceTopic("meter_elec", "11"), nullptr},
      {"pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:meter/ad:1", nullptr},
  };
  for (const auto& c : cases) {
    auto service = thing->ServiceByTopic(c.topic);
    if (c.found == nullptr) {
      EXPECT_EQ(service, nullptr) << c.topic;
    } else {
      ASSERT_NE(service, nullptr) << c.topic;
      EXPECT_EQ(service->Name(), c.found);
    }
  }
  EXPECT_EQ(thing->Services("").size(), 3u);
  ASSERT_EQ(thing->Services("water_heater").size(), 1u);
  EXPECT_EQ(thing->Services("water_heater")[0]->Topic(), ServiceTopic("water_heater", "1"));
}

// Two services with one topic cannot both be reached by it, so the thing keeps the later one and
// drops the earlier from its name lookup too. The inclusion report still lists both.
TEST_F(ThingTest, LaterServiceWithTheSameTopicReplacesTheEarlierOne) {
  auto report = std::make_shared<records::ThingInclusionReport>();
  report->services = std::vector<records::Service>(5);  // emptied by NewThing
  records::Service first;
  first.name = "meter_elec";
  first.address = ServiceTopic("meter_elec", "1");
  // A copy with the same topic, told apart by its alias in the report.
  records::Service second = first;
  second.alias = "second";
  auto a = NewService(publisher_, first);
  auto b = NewService(publisher_, second);
  auto thing =
      NewThing(publisher_, state_->ByID("D1"), {connector_, report, std::nullopt, clock_}, {a, b});
  EXPECT_EQ(thing->ServiceByTopic(first.address), b);
  EXPECT_EQ(thing->Services("").size(), 1u);
  // A service without a topic is found by name only: every topic ends with "".
  auto unaddressed = NewService(publisher_, records::Service{.name = "unaddressed"});
  auto other = NewThing(publisher_, state_->ByID("D1"), {connector_, nullptr, std::nullopt, clock_},
                        {unaddressed});
  // An empty topic is a suffix of any string, so without special treatment this service would
  // answer for every topic.
  EXPECT_EQ(other->ServiceByTopic(first.address), nullptr);
  EXPECT_EQ(other->Services("unaddressed").size(), 1u);
  // The five blank entries are gone and the two given services stand in their order. The other
  // thing was built with a null report and did not touch this one.
  ASSERT_EQ(report->services->size(), 2u);
  EXPECT_EQ(report->services->at(1).alias, "second");
}

}  // namespace
}  // namespace kelvo::adapter
