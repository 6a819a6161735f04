#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/json_members.h"

// Reading helpers shared by the record decoders of this folder.
namespace kelvo::adapter::records::detail {

// "json: cannot unmarshal <JSON type> into field <record>.<key> of type <type>".
inline Error FieldTypeError(std::string_view record, std::string_view key,
                            const nlohmann::json& value, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into field {}.{} of type {}",
                storage::JsonTypeName(value), record, key, type);
}

// Decodes a JSON list of records with `decode` into `out`: null unsets the
// list, a null element is an empty record.
template <typename T, typename Decode>
Status ReadRecordList(const nlohmann::json& value, std::string_view record, std::string_view key,
                      std::string_view type, Decode decode, std::optional<std::vector<T>>& out) {
  if (value.is_null()) {
    out.reset();
    return Ok();
  }
  if (!value.is_array()) return Fail(FieldTypeError(record, key, value, "[]" + std::string(type)));
  std::vector<T> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_object() && !element.is_null()) {
      return Fail(FieldTypeError(record, key, element, type));
    }
    Result<T> item = decode(element);
    if (!item) return Fail(item.error());
    items.push_back(std::move(*item));
  }
  out = std::move(items);
  return Ok();
}

// Decodes a JSON object of any values: null unsets it.
inline Status ReadProperties(const nlohmann::json& value, std::string_view record,
                             std::string_view key,
                             std::optional<std::map<std::string, nlohmann::json>>& out) {
  if (value.is_null()) {
    out.reset();
    return Ok();
  }
  if (!value.is_object()) {
    return Fail(FieldTypeError(record, key, value, "map[string]interface {}"));
  }
  std::map<std::string, nlohmann::json> props;
  for (const auto& [k, v] : value.items()) props.emplace(k, v);
  out = std::move(props);
  return Ok();
}

// Runs a decoder for nlohmann's get_to, turning its error into an exception.
template <typename T, typename Decode>
void DecodeOrThrow(const nlohmann::json& j, T& out, Decode decode) {
  Result<T> decoded = decode(j);
  if (!decoded) throw std::runtime_error(decoded.error().Text());
  out = std::move(*decoded);
}

}  // namespace kelvo::adapter::records::detail
