#pragma once

#include <string>
#include <vector>

namespace halvane {

// The command line's values.
struct Options {
  std::string code;
  std::string api;
  bool background = false;
  bool reset = false;
  bool version = false;
  std::string workspace;
  std::string workspaceName;
  bool persistent = false;
  std::string configDir;
  std::string deviceName;
  bool pairOnly = false;
  bool addWorkspace = false;
  bool lanGateway = false;
  std::string gatewayCode;
  std::string viaPhone;
  std::string phoneCode;
  bool savePairing = false;
  bool status = false;
};

struct ParsedOptions {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  Options options;
  std::string problem;    // one line, for kError
  bool withUsage = true;  // kError: the usage summary follows the line
};

// Parses the arguments after the program name. Options take one or two dashes; a text
// option's value follows "=" or is the next argument; a switch is set by its name alone or
// takes "=true"/"=false", never the next argument. An argument that is not an option is
// refused (kError without the usage summary); a lone "--" may only end the list.
ParsedOptions parseOptions(const std::vector<std::string>& args);

// One row of the option table as people read it: the usage summary here, and the manual page
// that the build generates from this same list (packaging/manpage.cpp).
struct OptionInfo {
  std::string name;
  std::string usage;
  bool takesValue = false;   // a text option; otherwise a switch
  std::string defaultValue;  // empty when there is none worth showing
};

// Every option, in alphabetical order.
std::vector<OptionInfo> optionList();

// The usage summary: every option in alphabetical order with its kind, usage text and
// default where that is not empty or false, then the advice on codes below.
std::string usageText(const std::string& program);

// How to give a code on a computer that others use: at the prompt, not on the command line.
// The usage summary ends with it and the manual page quotes it.
std::string codePromptAdvice();

}  // namespace halvane
