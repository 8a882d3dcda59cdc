#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

// Reading JSON that a gateway peer sent. Every byte may be hostile: every parse, type and
// range failure becomes an error value, never an exception; nesting is bounded.
namespace halvane::gateway {

// Reads members of one JSON object the way every gateway message is read: names match
// without regard to ASCII letter case (an exact match preferred), unknown members are
// ignored, a missing or null member leaves the field as it is. A value of the wrong type,
// or a number that is not a whole number within int64, is an error; the first error is
// kept and later reads still run. A value that is not an object reads like one with no
// members but makes status() fail.
class memberReader {
 public:
  explicit memberReader(const nlohmann::json& value, std::string_view record);

  memberReader& text(const std::string& name, std::string& out);
  memberReader& number(const std::string& name, std::int64_t& out);

  const Status& status() const { return status_; }

 private:
  const nlohmann::json& object_;
  Status status_;
};

}  // namespace halvane::gateway
