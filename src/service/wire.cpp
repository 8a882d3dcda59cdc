#include "service/wire.h"

#include "core/json_fields.h"

namespace halvane {
namespace {

// Keeps the first failure of a run of reads, so every field is still read.
struct FirstError {
  Status st;
  void operator()(Status r) {
    if (st.ok() && !r.ok()) st = r;
  }
};

}  // namespace

std::string escapeHTMLInJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string apiEndpoint(std::string_view baseURL, std::string_view path) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  return std::string(baseURL) + std::string(path);
}

Result<nlohmann::json> parseReplyObject(std::string_view body, const char* recordName) {
  auto parsed = json::parse(body);
  if (!parsed) return parsed.error();
  if (parsed->is_null()) return nlohmann::json::object();
  if (!parsed->is_object()) {
    return Error("json: cannot unmarshal " + std::string(parsed->type_name()) + " into " + recordName);
  }
  return parsed;
}

Status readTunnelConfig(const nlohmann::json& object, tunnelConfig& out) {
  if (!object.is_object()) {
    return Error("json: cannot unmarshal " + std::string(object.type_name()) + " into tunnelConfig");
  }
  FirstError check;
  check(json::readString(object, "host", out.Host));
  check(json::readInt(object, "port", out.Port));
  check(json::readString(object, "username", out.Username));
  check(json::readInt(object, "remotePort", out.RemotePort));
  check(json::readString(object, "hostPublicKey", out.HostPublicKey));
  return check.st;
}

Status readPairedWorkspace(const nlohmann::json& object, pairedWorkspace& out) {
  if (!object.is_object()) {
    return Error("json: cannot unmarshal " + std::string(object.type_name()) + " into pairedWorkspace");
  }
  FirstError check;
  check(json::readString(object, "id", out.ID));
  check(json::readString(object, "name", out.Name));
  check(json::readString(object, "path", out.Path));
  return check.st;
}

}  // namespace halvane
