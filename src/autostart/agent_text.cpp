#include "autostart/agent_text.h"

#include <cstdint>
#include <cstdio>

#include "autostart/constants.h"
#include "core/runtime_config.h"

namespace halvane {
namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the bytes there are
// not one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

std::string hexByte(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  return buf;
}

}  // namespace

std::string agentSuffix(std::string_view absConfigDir) {
  // FNV-1a: stable across builds and systems, so the agent written by one version is found
  // and removed by the next; the label only has to tell one user's directories apart.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : absConfigDir) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

AgentPlan agentPlanFor(const std::string& absConfigDir, bool isDefaultDir, AgentProgram program) {
  AgentPlan plan;
  plan.label = kAgentLabel;
  plan.unitName = kSystemdUnitName;
  std::string dir = absConfigDir;
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  plan.copyPath = dir + "/" + kExecutableCopyName;
  plan.removedMarkPath = dir + "/" + kDeviceRemovedFile;
  plan.program = program == AgentProgram::kPackaged ? std::string(kPackagedExecutablePath) : plan.copyPath;
  plan.arguments = {"--background"};
  if (!isDefaultDir) {
    std::string suffix = agentSuffix(dir);
    plan.label += "." + suffix;
    std::string_view unit = kSystemdUnitName;
    constexpr std::string_view kDotService = ".service";
    unit.remove_suffix(kDotService.size());
    plan.unitName = std::string(unit) + "-" + suffix + std::string(kDotService);
    plan.arguments.push_back("--config-dir");
    plan.arguments.push_back(dir);
  }
  return plan;
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string launchAgentPlist(const AgentPlan& plan) {
  std::string args = "<string>" + xmlEscape(plan.program) + "</string>";
  for (const auto& a : plan.arguments) args += "<string>" + xmlEscape(a) + "</string>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "<key>Label</key><string>" +
         xmlEscape(plan.label) +
         "</string>\n"
         "<key>ProgramArguments</key><array>" +
         args +
         "</array>\n"
         "<key>RunAtLoad</key><true/>"
         // Not a plain true: that would restart a connector whose device is gone every ten
         // seconds for ever. The exit status cannot tell launchd, which only knows zero or not.
         "<key>KeepAlive</key><dict><key>PathState</key><dict><key>" +
         xmlEscape(plan.removedMarkPath) +
         "</key><false/></dict></dict>\n"
         "</dict></plist>\n";
}

namespace {

std::string quoteWord(std::string_view word, bool substitutesVariables) {
  std::string out = "\"";
  for (size_t i = 0; i < word.size();) {
    unsigned char c = static_cast<unsigned char>(word[i]);
    size_t len = utf8SequenceLength(word, i);
    if (len == 0 || c < 0x20 || c == 0x7f) {
      out += hexByte(c);
      ++i;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$' && substitutesVariables) {
      out += "$$";
    } else {
      out.append(word.substr(i, len));
    }
    i += len;
  }
  out += "\"";
  return out;
}

}  // namespace

std::string systemdQuote(std::string_view word) {
  return quoteWord(word, true);
}

std::string systemdQuoteExecutable(std::string_view path) {
  return quoteWord(path, false);
}

bool systemdAcceptsExecutable(std::string_view path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') return false;
  }
  return true;
}

std::string systemdExecStart(const AgentPlan& plan) {
  std::string line;
  if (systemdAcceptsExecutable(plan.program)) {
    line = systemdQuoteExecutable(plan.program);
  } else {
    line = std::string(kShellPath) + " -c " + systemdQuote("exec \"$0\" \"$@\"") + " " +
           systemdQuote(plan.program);
  }
  for (const auto& a : plan.arguments) line += " " + systemdQuote(a);
  return line;
}

std::string systemdUnitText(const AgentPlan& plan) {
  // A condition that fails skips the start without an error and without a restart. Only the
  // packaged path gets one: it is a constant that needs no quoting, which a condition's value
  // cannot have, and the copy goes only together with the unit.
  std::string condition;
  if (plan.program == kPackagedExecutablePath) condition = "ConditionFileIsExecutable=" + plan.program + "\n";
  return "[Unit]\n"
         "Description=Halvane Connector\n" +
         condition +
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         systemdExecStart(plan) +
         "\n"
         // A connector that ends for any reason comes back, as launchd's KeepAlive does it.
         "Restart=always\n"
         "RestartSec=" +
         std::to_string(kAgentRestartDelay.count()) +
         "\n"
         // SIGKILL is how the UI and --reset stop the background connector (they take over
         // or remove the device); restarting after it would run a second connector beside
         // the UI, or one whose files were just cleared.
         // A device that the service removed stays stopped until the user pairs again.
         "RestartPreventExitStatus=SIGKILL " +
         std::to_string(kExitDeviceRemoved) +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=" +
         std::string(kSystemdWantedBy) + "\n";
}

}  // namespace halvane
