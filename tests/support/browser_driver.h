#pragma once

// The page that a connector under test opened in its app window, driven from C++ through
// tests/browser/cdp_driver.mjs (node with playwright-core, over the DevTools protocol).
// The browser itself is started by the connector, through tests/browser/app_window.sh.

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "test_process.h"

namespace halvane::test {

// Where tests/browser lives: the window wrapper, the driver and its node_modules.
std::string browserTestsDir();

class BrowserDriver {
 public:
  BrowserDriver();
  ~BrowserDriver();
  BrowserDriver(const BrowserDriver&) = delete;
  BrowserDriver& operator=(const BrowserDriver&) = delete;

  // Connects to the browser whose --user-data-dir is `profile` and takes its page; the
  // page's URL.
  std::string attach(const std::string& profile,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void click(const std::string& id);
  void fill(const std::string& id, const std::string& text);
  // Waits until the page expression is truthy and returns its value; throws
  // std::runtime_error (with the page's state) at the limit.
  nlohmann::json waitFor(const std::string& js, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  nlohmann::json eval(const std::string& js);
  std::string text(const std::string& id);   // an element's textContent
  std::string value(const std::string& id);  // an input's value
  void answerConfirm(bool accept);
  nlohmann::json dialogs();
  void screenshot(const std::string& path, int width, int height, const std::string& colorScheme);
  // Ends the browser as closing its window does (exit status 0).
  void closeWindow();
  void detach();

 private:
  nlohmann::json call(nlohmann::json request, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  std::unique_ptr<TestProcess> node_;
  int nextSeq_ = 1;
  std::size_t readOffset_ = 0;
};

}  // namespace halvane::test
