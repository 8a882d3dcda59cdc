/*
 * Reads named members of a JSON object in chained calls, with one status for the whole chain.
 */
#include "gateway/protocol/json_reader.h"

#include "core/json_fields.h"

namespace halvane::gateway {

memberReader::memberReader(const nlohmann::json& value, std::string_view record) : object_(value) {
  if (!value.is_object()) status_ = json::unmarshalError(value, record);
}

memberReader& memberReader::text(const std::string& name, std::string& out) {
  Status st = json::readString(object_, name, out);
  // Later members are still read after a failure, but the first error stays, including the
  // constructor's for a value that is not an object.
  if (status_.ok() && !st.ok()) status_ = st;
  return *this;
}

memberReader& memberReader::number(const std::string& name, std::int64_t& out) {
  Status st = json::readInt(object_, name, out);
  if (status_.ok() && !st.ok()) status_ = st;
  return *this;
}

}  // namespace halvane::gateway
