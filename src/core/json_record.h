#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace halvane::json {

// How member names are matched: exactly, or an exact match first and then one without regard
// to ASCII letter case (as the service's and the gateway's own readers match them).
enum class KeyMatch { exact, anyCase };

// Reads the members of one JSON object (already parsed by json::parse) into a record. Unknown
// members are ignored; a missing or null member leaves the field as it is. A value of the
// wrong type, or a number that is not a whole number within int64, is an error naming the
// member; the first error is kept and later reads still run, so every field is read. A value
// that is not an object reads like one with no members and fails with
// "json: cannot unmarshal <type> into <record>".
class RecordReader {
 public:
  RecordReader(const nlohmann::json& value, std::string_view record, KeyMatch keys = KeyMatch::anyCase);

  RecordReader& text(const std::string& name, std::string& out);
  RecordReader& number(const std::string& name, std::int64_t& out);
  RecordReader& boolean(const std::string& name, bool& out);

  // The member's value, or nullptr when it is missing or null: for nested records, whose
  // reader's status goes back through note().
  const nlohmann::json* member(const std::string& name) const;
  RecordReader& note(const Status& st);

  const Status& status() const { return status_; }

 private:
  const nlohmann::json& object_;
  KeyMatch keys_;
  Status status_;
};

}  // namespace halvane::json
