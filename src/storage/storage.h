#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_writer.h"

// File storage of JSON records below the service's work directory.
namespace kelvo::storage {

// A record that a Storage keeps in a file.
class JsonModel {
 public:
  virtual ~JsonModel() = default;

  // Writes the record as one JSON object, members in their declared order.
  virtual void WriteJson(JsonWriter& w) const = 0;

  // Decodes `j` into this record in place: members that `j` does not name
  // (or names with null) keep their values, unknown keys are ignored, a
  // member of the wrong JSON type is an error. A top-level null changes
  // nothing. The error text must not quote the values read (stores of
  // passwords and tokens rely on that); the helpers of json_members.h never
  // do. A decode that fails part-way may leave earlier members changed.
  virtual Status ReadJson(const nlohmann::json& j) = 0;
  // What a store calls with a file's contents: ReadJson of `j` with its
  // objects' members sorted. A model that embeds JSON values of other
  // records overrides it to keep their members in the file's order.
  virtual Status ReadOrderedJson(const nlohmann::ordered_json& j);
};

// Keeps one model in a data file, a backup of the data file's previous
// version and, optionally, a read-only defaults file shipped with the service:
//   data     <work dir>/data/<file name>
//   backup   <work dir>/data/<file name>.bak
//   defaults <work dir>/defaults/<file name>
// Load, Save and Reset run under the store's own lock, so they never overlap
// on one store; the caller guards the model's members (Model takes no lock).
// Two stores made for the same path do not coordinate.
class Storage {
 public:
  virtual ~Storage() = default;

  // Fills the model: defaults first (when the store has them), then the data
  // file over them, the backup standing in for an unreadable data file, the
  // defaults alone when both are unreadable. A state store without any file
  // keeps the model as it is.
  virtual Status Load() = 0;
  // The model given to the constructor.
  virtual std::shared_ptr<JsonModel> Model() const = 0;
  // Removes the data and backup files and, with a defaults file, reads the
  // defaults into the model (members it does not name keep their values).
  virtual Status Reset() = 0;
  // Copies the data file to the backup, then writes the model to the data
  // file (tab-indented, no trailing newline). Both files are replaced
  // atomically, so a crash leaves either the old or the new version of each.
  virtual Status Save() = 0;
  // Writes the model as Save would. Stores whose model is changed under a
  // lock of their own take that lock here.
  virtual void WriteModel(JsonWriter& w) const { Model()->WriteJson(w); }
};

// A store with a defaults file. The store shares the model with the caller
// for its whole life and only decodes into it and encodes from it; the
// shared_ptr may alias an object owned elsewhere when that object outlives
// the store. A private store (models holding passwords or tokens) writes its
// files with permission bits 0600 instead of 0664 and never puts file
// contents into error texts. Nothing is touched on disk until an operation
// is called.
std::unique_ptr<Storage> New(std::shared_ptr<JsonModel> model, std::string_view work_dir,
                             std::string_view file_name, bool private_store = false);

// A store without a defaults file (state kept by the service itself).
std::unique_ptr<Storage> NewState(std::shared_ptr<JsonModel> model, std::string_view work_dir,
                                  std::string_view file_name, bool private_store = false);

// Path helpers with the semantics the file layout relies on: Clean resolves
// "." and ".." lexically and drops repeated and trailing slashes ("" becomes
// "."); Join joins the non-empty elements with "/" and cleans the result (""
// when all are empty); Dir is everything but the last element, cleaned.
std::string CleanPath(std::string_view path);
std::string JoinPath(std::initializer_list<std::string_view> elements);
std::string DirPath(std::string_view path);

}  // namespace kelvo::storage
