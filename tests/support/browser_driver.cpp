/*
 * Sends browser actions as single JSON lines to a node child process and reads the answers from
 * its standard output. The page methods build the requests; call() numbers each one, blocks until
 * its reply arrives and turns a refusal, a time-out or the end of the process into
 * std::runtime_error. The sequence number and the read offset carry over from call to call without
 * a lock, so one object serves one request at a time.
 */
#include "browser_driver.h"

#include <stdexcept>
#include <thread>

namespace halvane::test {

using namespace std::chrono_literals;

std::string browserTestsDir() {
  return HALVANE_BROWSER_TESTS_DIR;
}

BrowserDriver::BrowserDriver() {
  ProcessSpec launch;
  launch.argv = {"node", browserTestsDir() + "/cdp_driver.mjs"};
  launch.holdStdin = true;  // its end is the driver's end
  launch.name = "cdp-driver";
  node_ = std::make_unique<TestProcess>(std::move(launch));
}

BrowserDriver::~BrowserDriver() = default;

nlohmann::json BrowserDriver::call(nlohmann::json request, std::chrono::milliseconds timeout) {
  const int seq = nextSeq_++;
  request["seq"] = seq;
  node_->writeStdin(request.dump() + "\n");
  // Replies come in order, one a line; the one for this request is the next whole line.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // This is the whole output so far, so readOffset_ marks where the unread part starts. A line
    // without its newline yet stays unread until a later pass.
    const std::string out = node_->stdoutText();
    const auto end = out.find('\n', readOffset_);
    if (end != std::string::npos) {
      const std::string line = out.substr(readOffset_, end - readOffset_);
      readOffset_ = end + 1;
      // With exceptions off, malformed text gives a discarded value, which the next check reports
      // along with the line itself.
      nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
      if (reply.is_discarded() || reply.value("seq", 0) != seq) {
        throw std::runtime_error("cdp driver: unexpected reply " + line);
      }
      if (!reply.value("ok", false)) {
        throw std::runtime_error("cdp driver: " + request.value("op", std::string()) + ": " +
                                 reply.value("error", std::string()));
      }
      return reply["value"];
    }
    // Tested after the search for a line, so a reply already in the fetched output is still used
    // if the process has since ended.
    if (!node_->running()) throw std::runtime_error("cdp driver ended: " + node_->stderrText());
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("cdp driver: no reply to " + request.dump());
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::string BrowserDriver::attach(const std::string& profile, std::chrono::milliseconds timeout) {
  return call({{"op", "attach"}, {"profile", profile}, {"timeoutMs", timeout.count()}}, timeout + 10s)
      .get<std::string>();
}

void BrowserDriver::click(const std::string& id) {
  call({{"op", "click"}, {"id", id}});
}

void BrowserDriver::fill(const std::string& id, const std::string& text) {
  call({{"op", "fill"}, {"id", id}, {"text", text}});
}

nlohmann::json BrowserDriver::waitFor(const std::string& js, std::chrono::milliseconds timeout) {
  try {
    // The driver gets the limit itself; the extra 10 s here (40 s for a limit of 30 s) leaves time
    // for its own error reply, which keeps requests and replies in step for the eval below.
    return call({{"op", "waitFor"}, {"js", js}, {"timeoutMs", timeout.count()}}, timeout + 10s);
  } catch (const std::runtime_error& e) {
    // Say what the page showed, so that a time-out tells why.
    std::string seen;
    // A failure of this second request is swallowed so that the first error is still the one
    // reported, with an empty page state.
    try {
      seen = eval(
                 "document.getElementById('statusText')?.textContent + ' | ' + "
                 "document.getElementById('log')?.textContent")
                 .dump();
    } catch (const std::runtime_error&) {
    }
    throw std::runtime_error(std::string(e.what()) + " while waiting for " + js + "; page: " + seen);
  }
}

nlohmann::json BrowserDriver::eval(const std::string& js) {
  return call({{"op", "eval"}, {"js", js}});
}

std::string BrowserDriver::text(const std::string& id) {
  // Dumping the id as JSON quotes and escapes it, so a"b becomes the script literal "a\"b" and
  // cannot break the expression.
  return eval("document.getElementById(" + nlohmann::json(id).dump() + ").textContent").get<std::string>();
}

std::string BrowserDriver::value(const std::string& id) {
  return eval("document.getElementById(" + nlohmann::json(id).dump() + ").value").get<std::string>();
}

void BrowserDriver::answerConfirm(bool accept) {
  call({{"op", "confirm"}, {"accept", accept}});
}

nlohmann::json BrowserDriver::dialogs() {
  return call({{"op", "dialogs"}});
}

void BrowserDriver::screenshot(const std::string& path, int width, int height,
                               const std::string& colorScheme) {
  call({{"op", "screenshot"},
        {"path", path},
        {"width", width},
        {"height", height},
        {"colorScheme", colorScheme}});
}

void BrowserDriver::closeWindow() {
  call({{"op", "close"}});
}

void BrowserDriver::detach() {
  call({{"op", "detach"}});
}

}  // namespace halvane::test
