"""The HTTPS side of the simulated service: the connector API and the WebSocket tunnel endpoint."""

import asyncio
import json
import logging
import posixpath

from aiohttp import web

from . import model as model_mod
from . import processes
from . import tunnel

log = logging.getLogger("sim")

API_PREFIX = "/pellum/api/connectors"
TUNNEL_PATH = "/pellum/connector-tunnel"
DEVICE_HEADER = "X-Pellum-Connector-Device"
TOKEN_HEADER = "X-Pellum-Connector-Token"

# Texts of our own refusals. The unauthorized one carries the markers by which a connector tells that
# its device is gone ("授权已失效", "重新配对").
ERR_BAD_REQUEST = "请求格式无效"
ERR_BAD_CODE = "配对码无效或已使用"
ERR_BAD_KEY = "设备公钥无效"
ERR_UNAUTHORIZED = "设备授权已失效，请重新配对"
ERR_NO_WORKSPACE = "工作区路径不能为空"
ERR_MEDIA_TYPE = "请求必须是 application/json"
ERR_NOT_FOUND = "接口不存在"


def json_reply(status, obj):
    body = json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode()
    return web.Response(status=status, body=body, content_type="application/json", charset="utf-8")


class _Refusal(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


class ConnectorApi:
    def __init__(self, model, sshd):
        self.model = model
        self.sshd = sshd

    def make_app(self):
        app = web.Application(middlewares=[self._record])
        app.router.add_post(API_PREFIX + "/redeem", self._operation("redeem", self._redeem))
        app.router.add_post(API_PREFIX + "/tunnel", self._operation("tunnel", self._tunnel))
        app.router.add_post(API_PREFIX + "/workspaces", self._operation("workspaces", self._workspaces))
        app.router.add_delete(API_PREFIX + "/device", self._operation("device", self._device))
        app.router.add_get(TUNNEL_PATH, self._websocket)
        return app

    @web.middleware
    async def _record(self, request, handler):
        # Every request is logged before routing, so a connector that calls a wrong path or method
        # still leaves its request for the test to look at.
        body = await request.read()
        entry = self.model.record_request(request, body)
        log.info("request %d: %s %s", entry["seq"], request.method, request.raw_path)
        try:
            return await handler(request)
        except web.HTTPException as e:
            if e.status in (404, 405):
                return json_reply(e.status, {"error": ERR_NOT_FOUND})
            raise

    def _operation(self, name, handle):
        async def handler(request):
            script = self.model.take_script(name)
            if script is None:
                return await self._handle(request, handle)
            if script.delay:
                await asyncio.sleep(script.delay)
            if script.hang:
                await asyncio.Event().wait()  # ends when aiohttp cancels us as the client leaves
            if script.drop:
                request.transport.abort()
                raise asyncio.CancelledError()
            if script.pass_through:
                reply = await self._handle(request, handle)
                reply.set_status(script.status)
                return reply
            headers = {"Content-Type": script.content_type} if script.content_type else {}
            if script.location:
                headers["Location"] = script.location
            return web.Response(status=script.status, body=script.body, headers=headers)

        return handler

    async def _handle(self, request, handle):
        try:
            body = self._json_object(request, await request.read())
            status, obj = handle(body)
            return json_reply(status, obj)
        except _Refusal as refusal:
            return json_reply(refusal.status, {"error": refusal.text})

    @staticmethod
    def _json_object(request, raw):
        if request.content_type != "application/json":
            raise _Refusal(415, ERR_MEDIA_TYPE)
        try:
            body = json.loads(raw)
        except ValueError:
            raise _Refusal(400, ERR_BAD_REQUEST) from None
        if not isinstance(body, dict):
            raise _Refusal(400, ERR_BAD_REQUEST)
        return body

    def _device_of(self, body):
        device = self.model.authenticate(body.get("deviceId"), body.get("managementToken"))
        if device is None:
            raise _Refusal(401, ERR_UNAUTHORIZED)
        return device

    # --- operations ---------------------------------------------------------------------------

    def _redeem(self, body):
        code = body.get("code")
        if not isinstance(code, str) or code not in self.model.codes:
            raise _Refusal(400, ERR_BAD_CODE)
        tunnel_key = model_mod.parse_public_key(body.get("tunnelPublicKey"))
        host_key = model_mod.parse_public_key(body.get("hostPublicKey"))
        if tunnel_key is None or host_key is None:
            raise _Refusal(400, ERR_BAD_KEY)
        device = self.model.add_device(body, code, tunnel_key, host_key, processes.free_loopback_port())
        log.info("device %s paired as %r", device.device_id, device.device_name)
        reply = {
            "deviceId": device.device_id,
            "deviceName": device.device_name,
            "accessPublicKey": self.model.access_public_key,
            "persistent": device.persistent,
            "managementToken": device.management_token,
        }
        path = body.get("workspacePath")
        if isinstance(path, str) and path.strip():
            reply["workspace"] = self.model.add_workspace(device, path, self._workspace_name(path, body))
        reply["tunnel"] = dict(device.tunnel)
        return 201, reply

    def _tunnel(self, body):
        return 200, {"tunnel": dict(self._device_of(body).tunnel)}

    def _workspaces(self, body):
        device = self._device_of(body)
        path = body.get("workspacePath")
        if not isinstance(path, str) or not path.strip():
            raise _Refusal(400, ERR_NO_WORKSPACE)
        return 201, {"workspace": self.model.add_workspace(device, path, self._workspace_name(path, body))}

    def _device(self, body):
        device = self._device_of(body)
        self.model.remove_device(device.device_id)
        log.info("device %s removed", device.device_id)
        return 200, {"ok": True}

    @staticmethod
    def _workspace_name(path, body):
        name = body.get("workspaceName")
        if isinstance(name, str) and name.strip():
            return name.strip()
        return posixpath.basename(path.strip().rstrip("/")) or path.strip()

    # --- WebSocket tunnel ---------------------------------------------------------------------

    async def _websocket(self, request):
        script = self.model.take_ws_script() or model_mod.WebSocketScript()
        if script.hang:
            await asyncio.Event().wait()
        if script.reject_status is not None:
            headers = {"Content-Type": script.reject_content_type}
            if script.reject_location:
                headers["Location"] = script.reject_location
            return web.Response(status=script.reject_status, body=script.reject_body, headers=headers)
        device = self.model.authenticate(request.headers.get(DEVICE_HEADER), request.headers.get(TOKEN_HEADER))
        if device is None:
            return web.Response(status=401, text=ERR_UNAUTHORIZED)
        if not web.WebSocketResponse(compress=False).can_prepare(request).ok:
            return web.Response(status=400, text="WebSocket upgrade required")
        return await tunnel.bridge_websocket(request, self.model, self.sshd, script, device)
