/*
 * Writes a service's description of itself as JSON and answers discovery requests with it. Each
 * WriteJson appends one value to the caller's writer, so a nested record is written right after
 * its key. SharedResource keeps the record and its JSON text under one mutex: a change drops the
 * text, and the next serialization builds it again. Route puts that text into a report, behind one
 * check on the topic and one on the message type.
 */
#include "discovery/discovery.h"

#include <utility>

#include "bus/message.h"
#include "common/json_writer.h"
#include "router/handler.h"
#include "router/voter.h"

namespace kelvo::discovery {
namespace {

// Keeps unset and empty apart: nullopt gives null, while a map without entries gives {}.
void WriteStringMap(JsonWriter& writer, const std::optional<StringMap>& map) {
  if (!map) {
    writer.Null();
    return;
  }
  writer.BeginObject();
  for (const auto& [key, value] : *map) writer.Key(key).String(value);
  writer.EndObject();
}

}  // namespace

void AppInfo::WriteJson(JsonWriter& writer) const { writer.BeginObject().EndObject(); }

void AdapterInfo::WriteJson(JsonWriter& writer) const {
  writer.BeginObject();
  writer.Key("fw_version").String(fw_version);
  writer.Key("technology").String(technology);
  writer.Key("hw_dependency");
  WriteStringMap(writer, hw_dependency);
  writer.Key("network_management_type").String(network_management_type);
  writer.EndObject();
}

void Resource::WriteJson(JsonWriter& writer) const {
  writer.BeginObject();
  writer.Key("resource_name").String(resource_name);
  writer.Key("resource_type").String(resource_type);
  writer.Key("resource_full_name").String(resource_full_name);
  writer.Key("description").String(description);
  writer.Key("author").String(author);
  writer.Key("version").String(version);
  writer.Key("package_name").String(package_name);
  writer.Key("state").String(state);
  writer.Key("app_info");
  app_info.WriteJson(writer);
  writer.Key("adapter_info");
  adapter_info.WriteJson(writer);
  writer.Key("config_required").Bool(config_required);
  writer.Key("configs");
  WriteStringMap(writer, configs);
  writer.Key("props");
  WriteStringMap(writer, props);
  writer.Key("doc_url").String(doc_url);
  writer.Key("is_instance_configurable").Bool(is_instance_configurable);
  writer.Key("instance_id").String(instance_id);
  writer.EndObject();
}

// Takes no lock and keeps no text; SharedResource calls it with its own mutex held. The write
// calls are not checked one by one, so a failure can come only out of Finish.
Result<std::string> Resource::SerializeToJson() const {
  JsonWriter writer;
  WriteJson(writer);
  return writer.Finish();
}

Resource SharedResource::Get() const {
  std::lock_guard lock(mu_);
  return resource_;
}

void SharedResource::Set(Resource resource) {
  std::lock_guard lock(mu_);
  resource_ = std::move(resource);
  // Without this the next request would still be answered with the text of the old resource.
  json_.reset();
}

void SharedResource::Update(const std::function<void(Resource&)>& change) {
  std::lock_guard lock(mu_);
  // Dropped before the callback runs, so a callback that throws halfway cannot leave text behind
  // that no longer matches the record. The mutex is not recursive, which is why the callback must
  // stay out of this object.
  json_.reset();
  change(resource_);
}

Result<std::string> SharedResource::SerializeToJson() const {
  std::lock_guard lock(mu_);
  if (!json_) {
    auto json = resource_.SerializeToJson();
    // A failure is not stored, so the next call tries again.
    if (!json) return json;
    json_ = std::move(*json);
  }
  return *json_;
}

std::shared_ptr<SharedResource> NewSharedResource(Resource resource) {
  return std::make_shared<SharedResource>(std::move(resource));
}

router::Routing Route(std::shared_ptr<const SharedResource> resource) {
  // The handler shares ownership, so the resource lives at least as long as the handler does.
  auto handle = [resource = std::move(resource)](
                    const bus::Message& message) -> Result<std::optional<bus::VexaMessage>> {
    // A null resource is answered as a default one, with empty texts and null dictionaries.
    auto json = resource ? resource->SerializeToJson() : Resource{}.SerializeToJson();
    // A resource holds only texts and booleans, which always write.
    if (!json) return Fail(json.error());
    // The text is this call's own copy, so moving it out leaves the cached one whole. The
    // request's payload goes in last, for the correlation.
    return bus::NewObjectMessage(std::string(kDiscoveryReportType), std::string(kDiscoveryService),
                                 bus::RawJson{std::move(*json)}, std::nullopt, std::nullopt,
                                 message.payload.get());
  };
  return router::NewRouting(router::NewMessageHandler(std::move(handle)),
                            router::ForTopic(std::string(kDiscoveryTopic)),
                            router::ForType(std::string(kDiscoveryRequestType)));
}

}  // namespace kelvo::discovery
