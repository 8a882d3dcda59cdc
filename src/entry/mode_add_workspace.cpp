// --add-workspace: adds one folder of this computer to the service and ends.
#include "core/console.h"
#include "core/files.h"
#include "core/text.h"
#include "entry/modes.h"
#include "service/management.h"

namespace halvane {

Status addWorkspaceMode(const EntryContext& ctx, const runtimeConfig& cfg) {
  const Options& o = ctx.options;
  if (isBlank(o.workspace)) return Error("请通过 --workspace 指定要添加的项目目录。");
  // The service takes any path it is given; a folder that is not here would be listed as a
  // workspace that no command can run in.
  if (!isExistingDirectory(trimSpace(o.workspace)))
    return Error(format("工作区目录不存在或不是目录，未添加：%s", trimSpace(o.workspace)));
  auto ws = addRemoteWorkspace(o.workspace, o.workspaceName, cfg);
  if (!ws) return Error::wrap("添加工作区失败：", ws.error());
  printOut(format("工作区已添加：%s（%s）\n", ws->Name, ws->Path));
  return {};
}

}  // namespace halvane
