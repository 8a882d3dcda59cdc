#include "ui/routes.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "autostart/autostart.h"
#include "base/format.h"
#include "core/files.h"
#include "core/text.h"
#include "core/thread_group.h"
#include "gateway/client/discovery_search.h"
#include "gateway/protocol/code.h"
#include "gateway/protocol/relay_config.h"
#include "service/management.h"
#include "service/pairing.h"
#include "ui/constants.h"
#include "ui/embedded_files.h"
#include "ui/native_window.h"
#include "ui/request_records.h"

namespace halvane {
namespace {

using nlohmann::json;

constexpr const char* kInvalidRequest = "请求无效。";

UIReply jsonReply(unsigned status, const json& value) {
  UIReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
  // Log lines and error texts may carry bytes from the service or the system that are not
  // UTF-8; they are shown with replacement characters instead of failing the reply.
  r.body = value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return r;
}

UIReply errorReply(unsigned status, const std::string& message) {
  return jsonReply(status, json{{"error", message}});
}

UIReply okReply() {
  return jsonReply(200, json{{"ok", true}});
}

json workspaceJSON(const pairedWorkspace& ws) {
  return json{{"id", ws.ID}, {"name", ws.Name}, {"path", ws.Path}};
}

std::string lastPathElement(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The state's busy flag, one operation at a time. Taken under the state's lock; given back
// under it by the path that ends the operation, together with what it changed, or when the
// handler leaves any other way (an exception among them), so that no later operation is
// refused for good.
class BusyHold {
 public:
  explicit BusyHold(connectorUIState& s) : s_(s) {}
  ~BusyHold() {
    if (!held_) return;
    std::lock_guard lock(s_.mu);
    s_.busy = false;
  }
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;

  void takeLocked() {
    s_.busy = true;
    held_ = true;
  }
  void releaseLocked() {
    s_.busy = false;
    held_ = false;
  }

 private:
  connectorUIState& s_;
  bool held_ = false;
};

class Handlers {
 public:
  Handlers(std::shared_ptr<connectorUIState> state, UIHandlerParts parts)
      : s_(std::move(state)), parts_(std::move(parts)) {
    if (!parts_.runConnector) {
      parts_.runConnector = [](const RunContext&, const std::string&, StatusFn, runtimeConfig) -> Status {
        return Error("this UI was built without a connector run");
      };
    }
    if (!parts_.chooseFolder) parts_.chooseFolder = chooseNativeFolder;
    if (!parts_.discoverPhone) {
      parts_.discoverPhone = [](const std::string& code, std::chrono::steady_clock::time_point deadline) {
        return gateway::discoverPhoneGateway(code, deadline);
      };
    }
  }
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  ~Handlers() {
    std::function<void()> cancel;
    {
      std::lock_guard lock(s_->mu);
      cancel = s_->cancel;
    }
    if (cancel) cancel();
    tasks_.join();
  }

  UIReply state() { return jsonReply(200, s_->publicState()); }

  UIReply discoverPhone(const UIRequest& req) {
    auto body = decodeDiscoverPhoneRequest(req.body);
    if (!body) return errorReply(400, kInvalidRequest);
    std::string code = gateway::normalizeGatewayCode(body->phoneCode);
    if (code.empty()) return errorReply(400, "请先输入手机网关配对码。");
    BusyHold hold(*s_);
    {
      std::lock_guard lock(s_->mu);
      if (s_->running || s_->busy) return errorReply(409, "连接器正在处理另一个请求。");
      hold.takeLocked();
      s_->errorText.clear();
      s_->appendLogLocked("正在自动发现手机网关……");
    }
    auto found = parts_.discoverPhone(code, std::chrono::steady_clock::now() + kUIDiscoveryTimeout);
    {
      std::lock_guard lock(s_->mu);
      hold.releaseLocked();
      if (!found) {
        s_->errorText = found.error().message();
        s_->status = "未发现手机网关";
        s_->appendLogLocked("手机网关发现失败：" + found.error().message());
      } else {
        s_->errorText.clear();
        s_->status = "已发现手机网关";
        s_->appendLogLocked(format("已发现手机网关“%s”：%s", found->Name, found->Host));
      }
    }
    if (!found) return errorReply(400, found.error().message());
    return jsonReply(200, json{{"host", found->Host},
                               {"apiPort", found->APIPort},
                               {"tunnelPort", found->TunnelPort},
                               {"name", found->Name}});
  }

  UIReply connect(const UIRequest& req) {
    auto body = decodeConnectRequest(req.body);
    if (!body) return errorReply(400, kInvalidRequest);
    std::shared_ptr<const runtimeConfig> cfg;
    BusyHold hold(*s_);
    {
      std::lock_guard lock(s_->mu);
      if (s_->running || s_->busy) return errorReply(409, "连接器已经在运行。");
      hold.takeLocked();
      cfg = s_->cfg;
    }
    if (!cfg) {
      auto paired = pair(*body);
      if (!paired) {
        std::lock_guard lock(s_->mu);
        hold.releaseLocked();
        s_->errorText = paired.error().message();
        s_->status = "配对失败";
        s_->appendLogLocked("配对失败：" + paired.error().message());
        return errorReply(400, paired.error().message());
      }
      cfg = std::make_shared<const runtimeConfig>(std::move(*paired));
      std::lock_guard lock(s_->mu);
      s_->cfg = cfg;
    }
    if (auto started = startConnectorTask(cfg, hold); !started)
      return errorReply(503, started.error().message());
    return jsonReply(202, json{{"ok", true}});
  }

  UIReply disconnect() {
    std::function<void()> cancel;
    {
      std::lock_guard lock(s_->mu);
      cancel = s_->cancel;
      s_->resumeOnClose = false;
    }
    if (cancel) cancel();
    return okReply();
  }

  UIReply chooseFolder(const UIRequest& req) {
    auto body = decodeChooseFolderRequest(req.body);
    std::string initial = body ? body->initial : std::string();
    auto path = parts_.chooseFolder(initial);
    if (!path) return errorReply(400, path.error().message());
    return jsonReply(200, json{{"path", *path}, {"name", lastPathElement(*path)}});
  }

  UIReply workspace(const UIRequest& req) {
    auto body = decodeWorkspaceRequest(req.body);
    if (!body) return errorReply(400, kInvalidRequest);
    if (!isExistingDirectory(trimSpace(body->path)))
      return errorReply(400, "请选择本机上已经存在的项目文件夹。");
    std::shared_ptr<const runtimeConfig> cfg;
    BusyHold hold(*s_);
    {
      std::lock_guard lock(s_->mu);
      cfg = s_->cfg;
      if (!cfg) return errorReply(409, "请先连接设备。");
      // One operation at a time: a pairing or a clear in progress is not to be raced.
      if (s_->busy) return errorReply(409, "连接器正在处理另一个请求。");
      hold.takeLocked();
    }
    auto added = addRemoteWorkspace(body->path, body->name, *cfg);
    std::string warning;
    {
      std::lock_guard lock(s_->mu);
      hold.releaseLocked();
      // A pairing cleared (or replaced) meanwhile must not get its state written back: that
      // would leave a state.json without keys behind the clear.
      if (added && s_->cfg == cfg) {
        s_->workspace = std::make_shared<const pairedWorkspace>(*added);
        s_->appendLogLocked(format("工作区“%s”已添加：%s", added->Name, added->Path));
        auto updated = std::make_shared<runtimeConfig>(*cfg);
        updated->State.WorkspacePath = added->Path;
        updated->State.WorkspaceName = added->Name;
        // Only a device whose files exist has a state.json to update. When that fails, the
        // configuration stays as the file still has it, and the page says so.
        Status saved;
        if (updated->Persistent && updated->Saved) saved = saveStateOnly(s_->configDir, updated->State);
        if (saved) {
          s_->cfg = std::move(updated);
        } else {
          warning = format("工作区已添加，但无法保存到本机设置：%v", saved.error());
          s_->errorText = warning;
          s_->appendLogLocked(warning);
        }
      }
    }
    if (!added) return errorReply(400, added.error().message());
    json reply{{"workspace", workspaceJSON(*added)}};
    if (!warning.empty()) reply["warning"] = warning;
    return jsonReply(201, reply);
  }

  UIReply clear() {
    std::shared_ptr<const runtimeConfig> cfg;
    std::function<void()> cancel;
    BusyHold hold(*s_);
    {
      std::lock_guard lock(s_->mu);
      if (s_->busy) return errorReply(409, "连接器正在处理另一个请求。");
      cfg = s_->cfg;
      cancel = s_->cancel;
      hold.takeLocked();
    }
    if (cancel) cancel();
    ForgottenDevice forgotten =
        forgetDevice(cfg.get(), [this] { return clearLocalConnectorSettings(s_->configDir); });
    const bool revokeFailed =
        forgotten.service == ServiceRemoval::kAlreadyGone || forgotten.service == ServiceRemoval::kFailed;
    const Status& cleared = forgotten.cleared;
    if (!cleared) {
      std::lock_guard lock(s_->mu);
      const std::string failure = format("清除本机连接设置失败：%v", cleared.error());
      s_->cancel = nullptr;
      s_->running = s_->connected = false;
      hold.releaseLocked();
      s_->resumeOnClose = false;
      ++s_->task;
      s_->rereadSavedDeviceLocked();
      s_->status = "清除本机连接设置失败";
      s_->errorText = failure;
      s_->appendLogLocked(failure);
      return errorReply(500, failure);
    }
    {
      std::lock_guard lock(s_->mu);
      s_->cfg = nullptr;
      s_->cancel = nullptr;
      s_->running = s_->connected = false;
      hold.releaseLocked();
      s_->workspace = nullptr;
      s_->resumeOnClose = false;
      s_->status = "连接设置已清除";
      s_->errorText.clear();
      // The cancelled connector may still be winding down; its end must not touch a state
      // that has moved on (a new pairing's files among it).
      ++s_->task;
      s_->appendLogLocked(revokeFailed ? "服务器授权无法撤销（可能已经失效）；本机连接设置已清除。"
                                       : "本机设置和服务器设备授权已清除。");
    }
    json reply{{"ok", true}};
    if (revokeFailed) reply["warning"] = "旧服务器授权已经失效或无法访问；本机设置仍已清除，可以重新配对。";
    return jsonReply(200, reply);
  }

 private:
  Result<runtimeConfig> pair(const connectRequest& req) {
    std::optional<relayConfig> relay;
    if (req.viaPhone) {
      auto parsed = gateway::parseRelayConfig(req.phoneHost, req.phoneCode);
      if (!parsed) return parsed.error();
      relay = std::move(*parsed);
    }
    return pairDeviceWithOptions(
        pairingOptions(s_->configDir, s_->apiURL, std::move(relay), req.code, req.persistent));
  }

  // Fails only when the run cannot even be made (out of descriptors): the operation ends
  // there, and the page shows why.
  Status startConnectorTask(const std::shared_ptr<const runtimeConfig>& cfg, BusyHold& hold) {
    // Not tied to the request: the connector outlives it.
    auto created = RunContext::create();
    if (!created) {
      const std::string failure = format("无法开始连接：%v", created.error());
      std::lock_guard lock(s_->mu);
      hold.releaseLocked();
      s_->errorText = failure;
      s_->status = "连接失败";
      s_->appendLogLocked(failure);
      return Error(failure);
    }
    std::shared_ptr<RunContext> run = std::move(*created);
    std::uint64_t task;
    {
      std::lock_guard lock(s_->mu);
      task = ++s_->task;
      s_->cancel = [run] { run->stop(); };
      s_->running = true;
      s_->resumeOnClose = cfg->Persistent;
      hold.releaseLocked();
      s_->status = "正在连接 Halvane…";
      s_->appendLogLocked("正在连接 Halvane……");
    }
    auto taskBody = [s = s_, run, runConnector = parts_.runConnector, cfg = *cfg, task]() mutable {
      // Lines of a task that clear has replaced no longer describe this UI's connection.
      StatusFn status = [s, task](const std::string& line) {
        {
          std::lock_guard lock(s->mu);
          if (s->task != task) return;
        }
        s->notify(line);
      };
      Status result = runConnector(*run, s->configDir, status, std::move(cfg));
      std::lock_guard lock(s->mu);
      if (s->task != task) return;
      s->running = s->connected = false;
      s->cancel = nullptr;
      if (result || run->stopped()) {
        s->status = "已断开";
        return;
      }
      const Error& err = result.error();
      bool authorization = isConnectorAuthorizationError(err);
      if (authorization) {
        // The service no longer knows this device: its files are of no further use.
        Status cleared = clearLocalConnectorSettings(s->configDir);
        s->cfg = nullptr;
        s->resumeOnClose = false;
        if (!cleared) {
          s->rereadSavedDeviceLocked();
          s->appendLogLocked(format("清除本机连接设置失败：%v", cleared.error()));
        }
      }
      s->errorText = err.message();
      s->status = authorization ? "授权已失效，请重新配对" : "连接失败";
      s->appendLogLocked("连接失败：" + err.message());
    };
    try {
      tasks_.start(std::move(taskBody));
    } catch (const std::exception& e) {
      // No thread to be had: reported as a connector that failed at once.
      std::lock_guard lock(s_->mu);
      if (s_->task != task) return {};
      s_->running = false;
      s_->cancel = nullptr;
      s_->errorText = e.what();
      s_->status = "连接失败";
      s_->appendLogLocked(std::string("连接失败：") + e.what());
    }
    return {};
  }

  std::shared_ptr<connectorUIState> s_;
  UIHandlerParts parts_;
  // The connector tasks' threads. A task ends once its run is stopped (a disconnect, a
  // clear, the window's end); the last one is stopped when the handlers go, with the
  // server, so that joining waits only for a run that is ending.
  ThreadGroup tasks_;
};

UIReply notFound() {
  UIReply r;
  r.status = 404;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = "404 page not found\n";
  return r;
}

UIReply staticReply(std::string_view contentType, std::string_view cacheControl, std::string_view body) {
  UIReply r;
  r.headers = {{"Content-Type", std::string(contentType)}, {"Cache-Control", std::string(cacheControl)}};
  r.body = std::string(body);
  return r;
}

}  // namespace

UIRouter registerHandlers(std::shared_ptr<connectorUIState> state, std::string basePath,
                          UIHandlerParts parts) {
  auto h = std::make_shared<Handlers>(std::move(state), std::move(parts));
  return [h, base = std::move(basePath)](const UIRequest& head) -> UIRoute {
    auto quick = [](auto fn) { return UIRoute{.readBody = false, .blocking = false, .handle = fn}; };
    auto slow = [](bool readBody, auto fn) {
      return UIRoute{.readBody = readBody, .blocking = true, .handle = fn};
    };
    auto postOnly = [&](auto fn) {
      // Refused before the body is read: a wrong method costs the server nothing of it.
      if (head.method != "POST")
        return quick([](const UIRequest&) { return errorReply(405, "Method Not Allowed"); });
      return slow(true, fn);
    };

    if (!std::string_view(head.path).starts_with(base))
      return quick([](const UIRequest&) { return notFound(); });
    const std::string_view name = std::string_view(head.path).substr(base.size());
    // Every route that reads the state or acts answers the page alone. A page of another site
    // may still send a simple request (a text/plain POST, an image's GET) without asking
    // first; the browser marks it, and it is refused before its body is read. The page and
    // the icon hold nothing: the window's own first navigation, from its forwarding file,
    // is one the browser marks so.
    if (name.starts_with("api/") && head.crossSite)
      return quick([](const UIRequest&) { return errorReply(403, "Forbidden"); });
    if (name == "icon.svg") {
      return quick([](const UIRequest&) {
        return staticReply("image/svg+xml", "private, max-age=3600", kEmbeddedIcon);
      });
    }
    if (name == "api/state") return quick([h](const UIRequest&) { return h->state(); });
    if (name == "api/discover-phone")
      return postOnly([h](const UIRequest& r) { return h->discoverPhone(r); });
    if (name == "api/connect") return postOnly([h](const UIRequest& r) { return h->connect(r); });
    if (name == "api/disconnect") return quick([h](const UIRequest&) { return h->disconnect(); });
    if (name == "api/choose-folder")
      return slow(true, [h](const UIRequest& r) { return h->chooseFolder(r); });
    if (name == "api/workspace") return slow(true, [h](const UIRequest& r) { return h->workspace(r); });
    if (name == "api/clear") return slow(false, [h](const UIRequest&) { return h->clear(); });
    return quick(
        [](const UIRequest&) { return staticReply("text/html; charset=utf-8", "no-store", kEmbeddedPage); });
  };
}

}  // namespace halvane
