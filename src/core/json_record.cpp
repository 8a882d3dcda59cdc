#include "core/json_record.h"

#include "core/json_fields.h"

namespace halvane::json {
namespace {

Error typeError(const std::string& key, const nlohmann::json& v, const char* want) {
  return Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + key + " of type " +
               want);
}

}  // namespace

RecordReader::RecordReader(const nlohmann::json& value, std::string_view record, KeyMatch keys)
    : object_(value), keys_(keys) {
  if (!value.is_object()) status_ = unmarshalError(value, record);
}

const nlohmann::json* RecordReader::member(const std::string& name) const {
  if (keys_ == KeyMatch::anyCase) return json::member(object_, name);
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(name);
  return it == object_.end() || it->is_null() ? nullptr : &*it;
}

RecordReader& RecordReader::note(const Status& st) {
  if (status_.ok() && !st.ok()) status_ = st;
  return *this;
}

RecordReader& RecordReader::text(const std::string& name, std::string& out) {
  const auto* v = member(name);
  if (!v) return *this;
  if (!v->is_string()) return note(typeError(name, *v, "string"));
  out = v->get_ref<const std::string&>();
  return *this;
}

RecordReader& RecordReader::number(const std::string& name, std::int64_t& out) {
  const auto* v = member(name);
  if (!v) return *this;
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)) {
    return note(typeError(name, *v, "int"));
  }
  out = v->get<std::int64_t>();
  return *this;
}

RecordReader& RecordReader::boolean(const std::string& name, bool& out) {
  const auto* v = member(name);
  if (!v) return *this;
  if (!v->is_boolean()) return note(typeError(name, *v, "bool"));
  out = v->get<bool>();
  return *this;
}

}  // namespace halvane::json
