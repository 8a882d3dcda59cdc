#include "ui/request_records.h"

#include <exception>
#include <sstream>

#include <nlohmann/json.hpp>

namespace halvane {
namespace {

using nlohmann::json;

// Stream extraction parses one value and stops there, unlike json::parse, which insists on
// the end of input: a page may send the record followed by anything.
Result<json> firstValue(std::string_view body) {
  try {
    std::istringstream in{std::string(body)};
    json value;
    in >> value;
    if (!value.is_object() && !value.is_null()) return Error("request is not a JSON object");
    return value;
  } catch (const std::exception& e) {  // parse_error, out_of_range (1e400) and the rest
    return Error(e.what());
  }
}

// A text member: absent or null leaves it empty.
Status readText(const json& record, const char* key, std::string& out) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  if (!it->is_string()) return Error(std::string("request member ") + key + " is not a string");
  out = it->get_ref<const std::string&>();
  return {};
}

Status readBool(const json& record, const char* key, bool& out) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Error(std::string("request member ") + key + " is not a boolean");
  out = it->get<bool>();
  return {};
}

// Reads every listed member; the first failure makes the record invalid.
template <class Record, class... Reads>
Result<Record> decodeWith(std::string_view body, Record out, Reads... reads) {
  auto value = firstValue(body);
  if (!value) return value.error();
  for (Status st : {reads(*value, out)...}) {
    if (!st) return st.error();
  }
  return out;
}

}  // namespace

Result<discoverPhoneRequest> decodeDiscoverPhoneRequest(std::string_view body) {
  return decodeWith(body, discoverPhoneRequest{}, [](const json& j, discoverPhoneRequest& r) {
    return readText(j, "phoneCode", r.phoneCode);
  });
}

Result<connectRequest> decodeConnectRequest(std::string_view body) {
  return decodeWith(
      body, connectRequest{}, [](const json& j, connectRequest& r) { return readText(j, "code", r.code); },
      [](const json& j, connectRequest& r) { return readBool(j, "persistent", r.persistent); },
      [](const json& j, connectRequest& r) { return readBool(j, "viaPhone", r.viaPhone); },
      [](const json& j, connectRequest& r) { return readText(j, "phoneHost", r.phoneHost); },
      [](const json& j, connectRequest& r) { return readText(j, "phoneCode", r.phoneCode); });
}

Result<chooseFolderRequest> decodeChooseFolderRequest(std::string_view body) {
  return decodeWith(body, chooseFolderRequest{},
                    [](const json& j, chooseFolderRequest& r) { return readText(j, "initial", r.initial); });
}

Result<workspaceRequest> decodeWorkspaceRequest(std::string_view body) {
  return decodeWith(
      body, workspaceRequest{},
      [](const json& j, workspaceRequest& r) { return readText(j, "path", r.path); },
      [](const json& j, workspaceRequest& r) { return readText(j, "name", r.name); });
}

}  // namespace halvane
