#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "router/router.h"

namespace kelvo {
class JsonWriter;
}

namespace kelvo::discovery {

// Where the hub asks every service to describe itself, and the message types
// of the request and of the answer.
inline constexpr std::string_view kDiscoveryTopic = "pt:j1/mt:cmd/rt:discovery";
inline constexpr std::string_view kDiscoveryRequestType = "cmd.discovery.request";
inline constexpr std::string_view kDiscoveryReportType = "evt.discovery.report";
// The "serv" of the answer.
inline constexpr std::string_view kDiscoveryService = "system";
// The resource type of an adapter.
inline constexpr std::string_view kResourceTypeAdapter = "ad";

using StringMap = std::map<std::string, std::string>;

// App details of the resource; it has no members and is written as {}.
struct AppInfo {
  void WriteJson(JsonWriter& writer) const;
  bool operator==(const AppInfo&) const = default;
};

// Adapter details of the resource. JSON members are written in the order
// declared here; an unset dictionary is written as null.
struct AdapterInfo {
  std::string fw_version;                  // "fw_version"
  std::string technology;                  // "technology"
  std::optional<StringMap> hw_dependency;  // "hw_dependency"
  std::string network_management_type;     // "network_management_type"

  void WriteJson(JsonWriter& writer) const;
  bool operator==(const AdapterInfo&) const = default;
};

// How a service describes itself in answer to a discovery request. Every
// member is written, in the order declared here; unset dictionaries are
// written as null and dictionary keys in ascending order.
struct Resource {
  std::string resource_name;              // "resource_name"
  std::string resource_type;              // "resource_type"
  std::string resource_full_name;         // "resource_full_name"
  std::string description;                // "description"
  std::string author;                     // "author"
  std::string version;                    // "version"
  std::string package_name;               // "package_name"
  std::string state;                      // "state"
  AppInfo app_info;                       // "app_info"
  AdapterInfo adapter_info;               // "adapter_info"
  bool config_required = false;           // "config_required"
  std::optional<StringMap> configs;       // "configs"
  std::optional<StringMap> props;         // "props"
  std::string doc_url;                    // "doc_url"
  bool is_instance_configurable = false;  // "is_instance_configurable"
  std::string instance_id;                // "instance_id"

  void WriteJson(JsonWriter& writer) const;
  // The record as compact JSON.
  Result<std::string> SerializeToJson() const;

  bool operator==(const Resource&) const = default;
};

// The discovery resource shared between the program, which fills it and may
// change it at any time, and the discovery route, which reads it at every
// request. Reads and changes are made under one lock, so an answer never
// shows a half-made change.
class SharedResource {
 public:
  explicit SharedResource(Resource resource = {}) : resource_(std::move(resource)) {}
  SharedResource(const SharedResource&) = delete;
  SharedResource& operator=(const SharedResource&) = delete;

  // A copy of the current resource.
  Resource Get() const;
  void Set(Resource resource);
  // Applies `change` to the resource under the lock; `change` must not call
  // back into this object.
  void Update(const std::function<void(Resource&)>& change);
  // The current resource as compact JSON.
  Result<std::string> SerializeToJson() const;

 private:
  mutable std::mutex mu_;
  Resource resource_;
  // The JSON of resource_, written on the first request after a change:
  // every discovery request is answered with it.
  mutable std::optional<std::string> json_;
};

// Makes a shared resource holding `resource`.
std::shared_ptr<SharedResource> NewSharedResource(Resource resource = {});

// The discovery route: a "cmd.discovery.request" arriving on exactly
// "pt:j1/mt:cmd/rt:discovery" is answered with an "evt.discovery.report"
// from "system" whose "object" value is the resource as it is at that moment,
// correlated to the request.
router::Routing Route(std::shared_ptr<const SharedResource> resource);

}  // namespace kelvo::discovery
