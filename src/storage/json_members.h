#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "storage/storage.h"

namespace kelvo::storage {

// Reads the members of a record from a JSON object, for JsonModel::ReadJson:
//   MemberReader r(j, "Default");
//   r.Read("log_file", log_file).Read("log_level", log_level);
//   return r.Finish();
// A missing key leaves the member unchanged, and so does null for texts,
// numbers, booleans and nested records; null clears a list or a map (an
// optional one becomes empty). A list is replaced by the one read, a map
// keeps its entries and takes those read over them. The first value of a
// wrong type fails the read with
//   json: cannot unmarshal <JSON type> into field <record>.<key> of type <type>
// and later reads do nothing; values are never quoted in error texts. A JSON
// value that is neither an object nor null fails with
//   json: cannot unmarshal <JSON type> into <record>
class MemberReader {
 public:
  // `j` must outlive the reader.
  MemberReader(const nlohmann::json& j, std::string_view record_name);

  MemberReader& Read(std::string_view key, std::string& out);
  MemberReader& Read(std::string_view key, bool& out);
  MemberReader& Read(std::string_view key, int64_t& out);
  MemberReader& Read(std::string_view key, int32_t& out);
  MemberReader& Read(std::string_view key, double& out);
  MemberReader& Read(std::string_view key, std::vector<std::string>& out);
  MemberReader& Read(std::string_view key, std::optional<std::vector<std::string>>& out);
  MemberReader& Read(std::string_view key, std::map<std::string, std::string>& out);
  MemberReader& Read(std::string_view key, std::optional<std::map<std::string, std::string>>& out);
  // Any JSON value, null included.
  MemberReader& Read(std::string_view key, nlohmann::json& out);
  // A nested record, decoded in place by its own ReadJson.
  MemberReader& Read(std::string_view key, JsonModel& out);

  Status Finish() const;

 private:
  // The member's value, or nullptr when it is missing or a read failed.
  const nlohmann::json* Member(std::string_view key);
  void TypeError(std::string_view key, const nlohmann::json& value, std::string_view type);

  const nlohmann::json* object_ = nullptr;
  std::string record_;
  std::optional<Error> error_;
};

// The JSON type name used in decode errors: "object", "array", "string",
// "number", "bool", "null".
std::string_view JsonTypeName(const nlohmann::json& value);

// Writers for member kinds that JsonWriter has no single call for.
void WriteStrings(JsonWriter& w, const std::vector<std::string>& values);
// nullopt writes null.
void WriteStrings(JsonWriter& w, const std::optional<std::vector<std::string>>& values);
// Keys in ascending order.
void WriteStringMap(JsonWriter& w, const std::map<std::string, std::string>& values);
// nullopt writes null.
void WriteStringMap(JsonWriter& w, const std::optional<std::map<std::string, std::string>>& values);

}  // namespace kelvo::storage
