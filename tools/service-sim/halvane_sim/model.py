"""What the simulated service remembers: one-time codes, devices, scripted replies, the requests it
received and the tunnel connections it carries. Everything lives in memory; only the sshd key file is
written to disk, because sshd reads it there."""

import base64
import binascii
import collections
import dataclasses
import itertools
import os
import re
import secrets
import time

# The management operations, named as the control API names them when scripting replies.
OPERATIONS = ("redeem", "tunnel", "workspaces", "device")

# Pairing codes avoid letters and digits that read alike, so a demo user can type them.
_CODE_ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789"

_KEY_LINE = re.compile(
    r"^(ssh-ed25519|ssh-rsa|ecdsa-sha2-nistp256|ecdsa-sha2-nistp384|ecdsa-sha2-nistp521)"
    r" ([A-Za-z0-9+/]+={0,2})(?: [^\r\n]*)?$"
)


def parse_public_key(text):
    """Returns "type base64" of a one-line public key, or None when it is not one.

    The result is what goes into sshd's key file, so a newline or an option prefix smuggled into a
    device's key can never add a line or loosen the restrictions written in front of it."""
    if not isinstance(text, str):
        return None
    match = _KEY_LINE.match(text.strip())
    if match is None:
        return None
    kind, b64 = match.groups()
    try:
        blob = base64.b64decode(b64, validate=True)
    except (binascii.Error, ValueError):
        return None
    # The key blob repeats its type name; a mismatch means a spliced or corrupted key.
    if len(blob) < 4:
        return None
    name_length = int.from_bytes(blob[:4], "big")
    if blob[4 : 4 + name_length] != kind.encode():
        return None
    return f"{kind} {b64}"


@dataclasses.dataclass
class ScriptedReply:
    """A reply that replaces the normal handling of one call of an operation."""

    status: int = 200
    body: bytes = b""
    content_type: str = "application/json"
    hang: bool = False  # accept the request and never answer
    drop: bool = False  # close the connection without an answer
    pass_through: bool = False  # handle normally, but answer with `status`
    delay: float = 0.0  # seconds to wait before answering
    location: str = ""  # a Location header, for redirects

    @classmethod
    def from_json(cls, doc):
        body = doc.get("body", "")
        return cls(
            status=int(doc.get("status", 200)),
            body=body.encode() if isinstance(body, str) else bytes(body),
            content_type=str(doc.get("contentType", "application/json")),
            hang=bool(doc.get("hang", False)),
            drop=bool(doc.get("drop", False)),
            pass_through=bool(doc.get("passThrough", False)),
            delay=float(doc.get("delayMs", 0)) / 1000.0,
            location=str(doc.get("location", "")),
        )


@dataclasses.dataclass
class WebSocketScript:
    """How the WebSocket tunnel endpoint treats one connection."""

    hang: bool = False  # read the upgrade request and never answer
    reject_status: int | None = None  # answer with this status instead of upgrading
    reject_body: bytes = b""
    reject_content_type: str = "text/plain; charset=utf-8"
    reject_location: str = ""  # a Location header on the refusal, for redirects
    ready_type: str = "text"  # "text", "binary" or "none" (no readiness message)
    ready_data: str = "connected"
    hang_after_upgrade: bool = False  # upgrade, then send nothing and carry nothing
    chunk_sizes: list = dataclasses.field(default_factory=list)  # split server data, cycling
    empty_messages: bool = False  # an empty binary message before every data message but the first
    text_after_bytes: int | None = None  # send `text` as a text message after this many data bytes
    text: str = "unexpected"

    @classmethod
    def from_json(cls, doc):
        script = cls()
        script.hang = bool(doc.get("hang", False))
        reject = doc.get("reject")
        if reject is not None:
            script.reject_status = int(reject.get("status", 401))
            body = reject.get("body", "")
            script.reject_body = body.encode() if isinstance(body, str) else bytes(body)
            script.reject_content_type = str(reject.get("contentType", script.reject_content_type))
            script.reject_location = str(reject.get("location", ""))
        ready = doc.get("ready") or {}
        script.ready_type = str(ready.get("type", "text"))
        if script.ready_type not in ("text", "binary", "none"):
            raise ValueError("ready.type must be text, binary or none")
        script.ready_data = str(ready.get("data", "connected"))
        script.hang_after_upgrade = bool(doc.get("hangAfterUpgrade", False))
        script.chunk_sizes = [int(n) for n in doc.get("chunkSizes", [])]
        if any(n <= 0 for n in script.chunk_sizes):
            raise ValueError("chunkSizes must be positive")
        script.empty_messages = bool(doc.get("emptyMessages", False))
        after = doc.get("textAfterBytes")
        script.text_after_bytes = None if after is None else int(after)
        script.text = str(doc.get("text", script.text))
        return script


@dataclasses.dataclass
class Device:
    device_id: str
    device_name: str
    management_token: str
    persistent: bool
    username: str  # the computer's account name as the connector reported it
    platform: str
    machine_id: str
    tunnel_public_key: str  # normalised "type base64"
    host_public_key: str
    code: str
    tunnel: dict  # host, port, username, remotePort, hostPublicKey, in the wire order
    workspaces: list = dataclasses.field(default_factory=list)
    created: float = dataclasses.field(default_factory=time.time)

    def to_json(self):
        return {
            "deviceId": self.device_id,
            "deviceName": self.device_name,
            "managementToken": self.management_token,
            "persistent": self.persistent,
            "username": self.username,
            "platform": self.platform,
            "machineId": self.machine_id,
            "tunnelPublicKey": self.tunnel_public_key,
            "hostPublicKey": self.host_public_key,
            "code": self.code,
            "tunnel": dict(self.tunnel),
            "workspaces": list(self.workspaces),
            "created": self.created,
        }


class TunnelConnection:
    """One carried tunnel connection (direct TCP or WebSocket) with a way to cut it."""

    def __init__(self, conn_id, kind, device_id=None):
        self.conn_id = conn_id
        self.kind = kind
        self.device_id = device_id
        self.opened = time.time()
        self.closed = None
        self.bytes_to_server = 0
        self.bytes_to_client = 0
        self.closer = None

    def to_json(self):
        return {
            "id": self.conn_id,
            "kind": self.kind,
            "deviceId": self.device_id,
            "open": self.closed is None,
            "opened": self.opened,
            "closed": self.closed,
            "bytesToServer": self.bytes_to_server,
            "bytesToClient": self.bytes_to_client,
        }


class Model:
    def __init__(self, authorized_keys_path, tunnel_host, tunnel_user, host_public_key, access_public_key):
        self.authorized_keys_path = authorized_keys_path
        self.access_public_key = access_public_key
        self.tunnel_host = tunnel_host
        self.tunnel_user = tunnel_user
        self.host_public_key = host_public_key
        self.tunnel_port = 0  # the direct SSH port, set once the forwarder listens
        self.codes = {}  # code -> forced persistent flag or None
        self.devices = collections.OrderedDict()
        self.scripts = {op: collections.deque() for op in OPERATIONS}
        self.ws_scripts = collections.deque()
        self.requests = []
        self.connections = collections.OrderedDict()
        self._request_seq = itertools.count(1)
        self._connection_seq = itertools.count(1)
        self.write_authorized_keys()

    # --- codes -------------------------------------------------------------------------------

    def issue_code(self, code=None, persistent=None):
        if code is None:
            while True:
                raw = "".join(secrets.choice(_CODE_ALPHABET) for _ in range(8))
                code = f"{raw[:4]}-{raw[4:]}"
                if code not in self.codes:
                    break
        self.codes[code] = persistent
        return code

    # --- devices -----------------------------------------------------------------------------

    def authenticate(self, device_id, token):
        """The device whose id and management token both match, or None."""
        if not isinstance(device_id, str) or not isinstance(token, str):
            return None
        device = self.devices.get(device_id)
        if device is None or not secrets.compare_digest(token.encode(), device.management_token.encode()):
            return None
        return device

    def add_device(self, request, code, tunnel_key, host_key, remote_port):
        forced = self.codes.pop(code)
        persistent = forced if forced is not None else request.get("persistent") is True
        device = Device(
            device_id="dev-" + secrets.token_hex(8),
            device_name=str(request.get("deviceName", "")),
            management_token=secrets.token_urlsafe(32),
            persistent=persistent,
            username=str(request.get("username", "")),
            platform=str(request.get("platform", "")),
            machine_id=str(request.get("machineId", "")),
            tunnel_public_key=tunnel_key,
            host_public_key=host_key,
            code=code,
            tunnel={
                "host": self.tunnel_host,
                "port": self.tunnel_port,
                "username": self.tunnel_user,
                "remotePort": remote_port,
                "hostPublicKey": self.host_public_key,
            },
        )
        self.devices[device.device_id] = device
        self.write_authorized_keys()
        return device

    def remove_device(self, device_id):
        device = self.devices.pop(device_id, None)
        if device is not None:
            self.write_authorized_keys()
        return device

    def update_tunnel(self, device_id, fields):
        device = self.devices[device_id]
        for key in ("host", "port", "username", "remotePort", "hostPublicKey"):
            if key in fields:
                device.tunnel[key] = fields[key]
        # The key line follows the reported remote port, so a device moved to another port can forward it.
        self.write_authorized_keys()
        return device

    def add_workspace(self, device, path, name):
        workspace = {"id": "ws-" + secrets.token_hex(6), "name": name, "path": path}
        device.workspaces.append(workspace)
        return workspace

    def write_authorized_keys(self):
        """Rewrites sshd's key file from the device records.

        Each device's tunnel key may only listen on its own loopback port: `restrict` turns off every
        other use, `port-forwarding` brings back forwarding, `permitlisten` narrows it to the one
        address, and the forced command refuses any command a key holder tries to run."""
        lines = []
        for device in self.devices.values():
            remote_port = device.tunnel.get("remotePort")
            if not isinstance(remote_port, int) or not 0 < remote_port < 65536:
                continue
            lines.append(
                f'restrict,port-forwarding,permitlisten="127.0.0.1:{remote_port}",'
                f'command="echo this key may only open its reverse tunnel >&2; exit 1" '
                f"{device.tunnel_public_key} {device.device_id}\n"
            )
        # sshd reads the file on every login, so it must never see a half-written one.
        temporary = self.authorized_keys_path + ".tmp"
        with open(temporary, "w", encoding="ascii") as out:
            out.writelines(lines)
        os.replace(temporary, self.authorized_keys_path)

    # --- scripts -----------------------------------------------------------------------------

    def take_script(self, operation):
        queue = self.scripts[operation]
        return queue.popleft() if queue else None

    def take_ws_script(self):
        return self.ws_scripts.popleft() if self.ws_scripts else None

    # --- request log -------------------------------------------------------------------------

    def record_request(self, request, body):
        entry = {
            "seq": next(self._request_seq),
            "time": time.time(),
            "method": request.method,
            "path": request.raw_path,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "body": body.decode("utf-8", errors="replace"),
            "bodyBase64": base64.b64encode(body).decode(),
        }
        self.requests.append(entry)
        return entry

    # --- tunnel connections ------------------------------------------------------------------

    def open_connection(self, kind, device_id=None):
        conn = TunnelConnection(next(self._connection_seq), kind, device_id)
        self.connections[conn.conn_id] = conn
        return conn

    def drop_connections(self):
        dropped = 0
        for conn in list(self.connections.values()):
            if conn.closed is None and conn.closer is not None:
                conn.closer()
                dropped += 1
        return dropped
