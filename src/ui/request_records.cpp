#include "ui/request_records.h"

#include <initializer_list>

#include <nlohmann/json.hpp>

#include "core/json_fields.h"
#include "core/json_record.h"

namespace halvane {
namespace {

using nlohmann::json;

// One value, and what follows it is left alone: a page may send the record followed by
// anything. Nesting is bounded like every other reader's.
Result<json> firstValue(std::string_view body) {
  auto value = halvane::json::parse(body, halvane::json::Rest::kIgnored);
  if (!value) return value.error();
  if (!value->is_object() && !value->is_null()) return Error("request is not a JSON object");
  return value;
}

// The page's records are read as it writes them: member names exactly, a value of another type
// refused. A null body is a record with no members.
template <class Record, class Read>
Result<Record> decodeWith(std::string_view body, Read read) {
  auto value = firstValue(body);
  if (!value) return value.error();
  Record out;
  if (value->is_null()) return out;
  halvane::json::RecordReader reader(*value, "request", halvane::json::KeyMatch::exact);
  read(reader, out);
  if (!reader.status()) return reader.status().error();
  return out;
}

// No path, name, code or address holds a NUL ("\u0000" in JSON): the system's calls would
// see only the text before it, while the service would be sent all of it.
Status withoutNul(std::initializer_list<const std::string*> texts) {
  for (const std::string* t : texts) {
    if (t->find('\0') != std::string::npos) return Error("request text holds a NUL character");
  }
  return {};
}

}  // namespace

Result<discoverPhoneRequest> decodeDiscoverPhoneRequest(std::string_view body) {
  auto r = decodeWith<discoverPhoneRequest>(
      body, [](auto& read, discoverPhoneRequest& r) { read.text("phoneCode", r.phoneCode); });
  if (r) {
    if (auto st = withoutNul({&r->phoneCode}); !st) return st.error();
  }
  return r;
}

Result<connectRequest> decodeConnectRequest(std::string_view body) {
  auto r = decodeWith<connectRequest>(body, [](auto& read, connectRequest& r) {
    read.text("code", r.code)
        .boolean("persistent", r.persistent)
        .boolean("viaPhone", r.viaPhone)
        .text("phoneHost", r.phoneHost)
        .text("phoneCode", r.phoneCode);
  });
  if (r) {
    if (auto st = withoutNul({&r->code, &r->phoneHost, &r->phoneCode}); !st) return st.error();
  }
  return r;
}

Result<chooseFolderRequest> decodeChooseFolderRequest(std::string_view body) {
  auto r = decodeWith<chooseFolderRequest>(
      body, [](auto& read, chooseFolderRequest& r) { read.text("initial", r.initial); });
  if (r) {
    if (auto st = withoutNul({&r->initial}); !st) return st.error();
  }
  return r;
}

Result<workspaceRequest> decodeWorkspaceRequest(std::string_view body) {
  auto r = decodeWith<workspaceRequest>(
      body, [](auto& read, workspaceRequest& r) { read.text("path", r.path).text("name", r.name); });
  if (r) {
    if (auto st = withoutNul({&r->path, &r->name}); !st) return st.error();
  }
  return r;
}

}  // namespace halvane
