"""The plain-HTTP control API through which tests and the demo drive the simulator."""

import json

from aiohttp import web

from . import model as model_mod


def _reply(obj, status=200):
    return web.Response(
        status=status,
        body=json.dumps(obj, ensure_ascii=False).encode(),
        content_type="application/json",
        charset="utf-8",
    )


def _bad(text):
    return _reply({"error": text}, status=400)


async def _body(request):
    raw = await request.read()
    if not raw:
        return {}
    body = json.loads(raw)
    if not isinstance(body, dict):
        raise ValueError("the body must be a JSON object")
    return body


class ControlApi:
    def __init__(self, info, model, sshd, forwarder):
        self.info = info
        self.model = model
        self.sshd = sshd
        self.forwarder = forwarder

    def make_app(self):
        app = web.Application(middlewares=[self._errors])
        r = app.router
        r.add_get("/info", self._get_info)
        r.add_post("/codes", self._issue_code)
        r.add_get("/requests", self._requests)
        r.add_delete("/requests", self._clear_requests)
        r.add_get("/devices", self._devices)
        r.add_delete("/devices/{id}", self._remove_device)
        r.add_post("/devices/{id}/tunnel", self._update_tunnel)
        r.add_post("/scripts", self._script)
        r.add_post("/ws-scripts", self._ws_script)
        r.add_delete("/scripts", self._clear_scripts)
        r.add_get("/sshd", self._sshd_state)
        r.add_post("/sshd/stop", self._sshd_stop)
        r.add_post("/sshd/start", self._sshd_start)
        r.add_post("/direct", self._direct)
        r.add_get("/connections", self._connections)
        r.add_post("/connections/drop", self._drop_connections)
        return app

    @web.middleware
    async def _errors(self, request, handler):
        try:
            return await handler(request)
        except (ValueError, TypeError, KeyError) as e:
            return _bad(f"{type(e).__name__}: {e}")

    async def _get_info(self, request):
        return _reply(self.info)

    async def _issue_code(self, request):
        body = await _body(request)
        persistent = body.get("persistent")
        if persistent is not None and not isinstance(persistent, bool):
            return _bad("persistent must be true, false or null")
        code = body.get("code")
        if code is not None and not isinstance(code, str):
            return _bad("code must be a string")
        return _reply({"code": self.model.issue_code(code, persistent)}, status=201)

    async def _requests(self, request):
        path = request.query.get("path")
        entries = self.model.requests
        if path is not None:
            entries = [e for e in entries if e["path"].split("?", 1)[0].endswith(path)]
        return _reply({"requests": entries})

    async def _clear_requests(self, request):
        self.model.requests.clear()
        return _reply({})

    async def _devices(self, request):
        return _reply({"devices": [d.to_json() for d in self.model.devices.values()]})

    async def _remove_device(self, request):
        if self.model.remove_device(request.match_info["id"]) is None:
            return _reply({"error": "no such device"}, status=404)
        return _reply({})

    async def _update_tunnel(self, request):
        device_id = request.match_info["id"]
        if device_id not in self.model.devices:
            return _reply({"error": "no such device"}, status=404)
        device = self.model.update_tunnel(device_id, await _body(request))
        return _reply(device.to_json())

    async def _script(self, request):
        body = await _body(request)
        operation = body.get("operation")
        if operation not in model_mod.OPERATIONS:
            return _bad(f"operation must be one of {', '.join(model_mod.OPERATIONS)}")
        reply = model_mod.ScriptedReply.from_json(body)
        for _ in range(int(body.get("count", 1))):
            self.model.scripts[operation].append(reply)
        return _reply({"queued": len(self.model.scripts[operation])})

    async def _ws_script(self, request):
        body = await _body(request)
        script = model_mod.WebSocketScript.from_json(body)
        for _ in range(int(body.get("count", 1))):
            self.model.ws_scripts.append(script)
        return _reply({"queued": len(self.model.ws_scripts)})

    async def _clear_scripts(self, request):
        for queue in self.model.scripts.values():
            queue.clear()
        self.model.ws_scripts.clear()
        return _reply({})

    def _sshd_json(self):
        return {"running": self.sshd.running, "pid": self.sshd.pid, "port": self.forwarder.port,
                "internalPort": self.sshd.port, "direct": self.forwarder.mode}

    async def _sshd_state(self, request):
        return _reply(self._sshd_json())

    async def _sshd_stop(self, request):
        # Stopping the server ends the tunnels it carried, as a real server restart would.
        await self.sshd.stop()
        await self.forwarder.apply()
        self.model.drop_connections()
        return _reply(self._sshd_json())

    async def _sshd_start(self, request):
        await self.sshd.start()
        await self.forwarder.apply()
        return _reply(self._sshd_json())

    async def _direct(self, request):
        body = await _body(request)
        mode = body.get("mode")
        if mode is None and "open" in body:
            mode = "open" if body["open"] else "refuse"
        await self.forwarder.set_mode(mode)
        return _reply(self._sshd_json())

    async def _connections(self, request):
        return _reply({"connections": [c.to_json() for c in self.model.connections.values()]})

    async def _drop_connections(self, request):
        return _reply({"dropped": self.model.drop_connections()})
