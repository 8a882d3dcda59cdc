#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace halvane {

// The JSON bodies the page sends. Keys not listed are ignored; a missing key or null reads as
// empty text or false; a value of another type, or a text holding a NUL, makes the whole
// record invalid.
struct discoverPhoneRequest {
  std::string phoneCode;
};
struct connectRequest {
  std::string code;
  bool persistent = false;
  bool viaPhone = false;
  std::string phoneHost;
  std::string phoneCode;
};
struct chooseFolderRequest {
  std::string initial;
};
struct workspaceRequest {
  std::string path;
  std::string name;
};

// Each decodes the first JSON value of body (what follows it is not looked at), which must be
// an object or null. body is at most the UI's request limit long, so a value that does not end
// within the limit fails here.
Result<discoverPhoneRequest> decodeDiscoverPhoneRequest(std::string_view body);
Result<connectRequest> decodeConnectRequest(std::string_view body);
Result<chooseFolderRequest> decodeChooseFolderRequest(std::string_view body);
Result<workspaceRequest> decodeWorkspaceRequest(std::string_view body);

}  // namespace halvane
