// The bodies the UI's JSON routes read: never crash or throw, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/request_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)halvane::decodeConnectRequest(body);
  (void)halvane::decodeWorkspaceRequest(body);
  (void)halvane::decodeChooseFolderRequest(body);
  (void)halvane::decodeDiscoverPhoneRequest(body);
  return 0;
}
