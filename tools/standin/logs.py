"""The log-upload and sessions-settings back ends of the stand-in, recording what they receive.

Every endpoint is served at its own path and under a tenant prefix ("/t/<tenant>/..."); each
tenant has its own scripts, settings document and records, so tests sharing one stand-in never
see each other's state.

Default behaviour:
  POST v1/logs/<target name>   a batched log request (protocol buffers, gzipped when
       "Content-Encoding: gzip") -> 200 with a LogResponse whose wait is the tenant's "wait_ms"
       (default 0). A body that is not gzip when it says so, or not a BatchedLogRequest, gets 400.
  GET  spi/v2/platforms/<platform>/vmp/<app id>/settings  -> 200 with the tenant's settings
       document (default: sessions enabled, timeout 1800 s, sampling rate 1.0, cache 3600 s).

Control API for tests (JSON bodies):
  POST /standin/logs/<tenant>/script    {"path": "upload" | "settings", "status": 503,
                                         "wait_ms": 60000 (a LogResponse body with that wait),
                                         "body_base64": "..." | "json": {...} | "raw": "text",
                                         "headers": {"Retry-After": "120", "Location": "..."},
                                         "times": 1}
       queues an answer for the next request(s) of that kind; {"path": ..., "drop": true}
       closes the connection unanswered
  POST /standin/logs/<tenant>/settings  {"wait_ms": 0, "document": {...}}
  GET  /standin/logs/<tenant>/state     {"uploads": [{"target", "path", "headers", "gzip",
                                         "body_base64", "request_base64", "batch"}...],
       (the HTTP server inflates gzip bodies before the handler sees them; "Content-Length"
       keeps the size sent, "request_base64" the protocol buffer)
                                         "settings_requests": [{"path", "query", "headers"}...]}
  where "batch" is the decoded BatchedLogRequest: every message as {"<tag>": [values...]},
  and each log event's payload (tag 6) decoded too when its log source is known ("1206" crash
  report, with each file's bytes in Base64; "1710" client metrics; "1974" session event) under
  "payload".
"""

import asyncio
import base64
import collections
import gzip
import json
import struct
import zlib

from aiohttp import web

from script_queues import ScriptQueues

RECORDED_HEADERS = ("Content-Type", "Content-Encoding", "Accept-Encoding", "User-Agent", "X-Vell-Api-Key",
                    "Content-Length", "Accept", "X-Crashnest-Installation-ID", "X-Crashnest-Device-Model",
                    "X-Crashnest-OS-Build-Version", "X-Crashnest-OS-Display-Version",
                    "X-Crashnest-API-Client-Version")

DEFAULT_SETTINGS = {
    "app_quality": {"sessions_enabled": True, "session_timeout_seconds": 1800, "sampling_rate": 1.0},
    "cache_duration": 3600,
}

# Field types by message and tag: a message name, or one of the scalar kinds below.
SCHEMA = {
    "BatchedLogRequest": {1: "LogRequest"},
    "LogRequest": {1: "ClientInfo", 2: "int32", 3: "LogEvent", 4: "int64", 8: "int64", 9: "enum"},
    "ClientInfo": {1: "enum", 4: "IosClientInfo", 13: "MacClientInfo"},
    "IosClientInfo": {3: "string", 4: "string", 5: "string", 6: "string", 7: "string", 8: "string", 11: "string"},
    "MacClientInfo": {1: "string", 2: "string", 3: "string", 7: "string"},
    "LogEvent": {1: "int64", 6: "bytes", 11: "int32", 15: "sint64", 17: "int64", 23: "NetworkConnectionInfo",
                 33: "ComplianceData"},
    "NetworkConnectionInfo": {1: "int32", 2: "enum"},
    "ComplianceData": {1: "ExternalPrivacyContext", 2: "enum"},
    "ExternalPrivacyContext": {2: "ExternalPRequestContext"},
    "ExternalPRequestContext": {13: "int32"},
    "ClientMetrics": {1: "TimeWindow", 2: "LogSourceMetrics", 3: "GlobalMetrics", 4: "string"},
    "TimeWindow": {1: "int64", 2: "int64"},
    "LogSourceMetrics": {1: "string", 2: "DroppedEventCount"},
    "DroppedEventCount": {1: "int64", 3: "enum"},
    "GlobalMetrics": {1: "StorageMetrics"},
    "StorageMetrics": {1: "int64", 2: "int64"},
    "SessionEvent": {1: "enum", 2: "SessionInfo", 3: "ApplicationInfo"},
    "SessionInfo": {1: "string", 3: "string", 4: "int64", 6: "DataCollectionStatus", 7: "string", 8: "int32",
                    9: "string"},
    "DataCollectionStatus": {1: "enum", 2: "enum", 3: "double"},
    "ApplicationInfo": {1: "string", 2: "string", 3: "string", 4: "string", 5: "AndroidApplicationInfo",
                        6: "AppleApplicationInfo", 7: "string", 8: "enum", 9: "string"},
    "AndroidApplicationInfo": {1: "string", 3: "string"},
    "AppleApplicationInfo": {1: "string", 3: "SessionNetworkConnectionInfo", 4: "enum", 5: "string", 6: "string"},
    "SessionNetworkConnectionInfo": {1: "enum", 2: "enum"},
    "CrashReport": {1: "string", 3: "string", 4: "uint32", 5: "string", 6: "string", 7: "string",
                    10: "FilesPayload", 16: "string", 17: "string", 19: "string"},
    "FilesPayload": {1: "File"},
    "File": {1: "string", 2: "bytes"},
}
PAYLOADS = {1206: "CrashReport", 1710: "ClientMetrics", 1974: "SessionEvent"}


class DecodeError(Exception):
    pass


def read_varint(data, at):
    value, shift = 0, 0
    while True:
        if at >= len(data) or shift > 63:
            raise DecodeError("truncated varint")
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def signed64(value):
    value &= (1 << 64) - 1
    return value - (1 << 64) if value >= 1 << 63 else value


def decode_message(data, name):
    """{"<tag>": [values...]} for a message of SCHEMA[name]; unknown tags keep their raw form."""
    fields = SCHEMA[name]
    out = collections.OrderedDict()
    at = 0
    while at < len(data):
        key, at = read_varint(data, at)
        tag, wire = key >> 3, key & 7
        kind = fields.get(tag)
        if wire == 0:
            raw, at = read_varint(data, at)
            if kind == "sint64":
                value = (raw >> 1) ^ -(raw & 1)
            elif kind in ("int32", "int64", "enum"):
                value = signed64(raw)
            else:
                value = raw
        elif wire == 1:
            if at + 8 > len(data):
                raise DecodeError("truncated fixed64")
            chunk = data[at:at + 8]
            at += 8
            value = struct.unpack("<d", chunk)[0] if kind == "double" else struct.unpack("<q", chunk)[0]
        elif wire == 2:
            length, at = read_varint(data, at)
            if at + length > len(data):
                raise DecodeError("truncated length-delimited field")
            chunk = bytes(data[at:at + length])
            at += length
            if kind in SCHEMA:
                value = decode_message(chunk, kind)
            elif kind == "string":
                value = chunk.decode("utf-8", errors="replace")
            else:
                value = base64.b64encode(chunk).decode()
        elif wire == 5:
            if at + 4 > len(data):
                raise DecodeError("truncated fixed32")
            value = struct.unpack("<i", data[at:at + 4])[0]
            at += 4
        else:
            raise DecodeError(f"unsupported wire type {wire}")
        out.setdefault(str(tag), []).append(value)
    return out


def decode_batch(data):
    batch = decode_message(data, "BatchedLogRequest")
    for request in batch.get("1", []):
        source = (request.get("2") or [None])[0]
        payload_kind = PAYLOADS.get(source)
        for event in request.get("3", []):
            if payload_kind and "6" in event:
                try:
                    event["payload"] = decode_message(base64.b64decode(event["6"][0]), payload_kind)
                except DecodeError as e:
                    event["payload_error"] = str(e)
    return batch


def encode_varint(value):
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def log_response(wait_ms):
    """A LogResponse holding only the wait (tag 1)."""
    return b"\x08" + encode_varint(int(wait_ms))


class Tenant:
    def __init__(self):
        self.wait_ms = 0
        self.document = json.loads(json.dumps(DEFAULT_SETTINGS))
        self.scripts = ScriptQueues()
        self.uploads = []
        self.settings_requests = []



def scripted_response(request, answer, default_wait_ms):
    if answer.get("drop"):
        request.transport.close()
        raise asyncio.CancelledError()
    status = int(answer.get("status", 200))
    headers = dict(answer.get("headers", {}))
    if "body_base64" in answer:
        body = base64.b64decode(answer["body_base64"])
        return web.Response(status=status, body=body, headers=headers, content_type="application/x-protobuf")
    if "json" in answer:
        return web.json_response(answer["json"], status=status, headers=headers)
    if "raw" in answer:
        return web.Response(status=status, text=answer["raw"], headers=headers, content_type="text/plain")
    if "wait_ms" in answer:
        return web.Response(status=status, body=log_response(answer["wait_ms"]), headers=headers,
                            content_type="application/x-protobuf")
    return web.Response(status=status, headers=headers)


class LogsBackend:
    def __init__(self):
        self.tenants = collections.defaultdict(Tenant)

    def tenant_of(self, request):
        return self.tenants[request.match_info.get("tenant", "-")]

    @staticmethod
    def recorded_headers(request):
        return {h: request.headers[h] for h in RECORDED_HEADERS if h in request.headers}

    async def upload(self, request):
        tenant = self.tenant_of(request)
        body = await request.read()
        entry = {
            "target": request.match_info["name"],
            "path": request.raw_path,
            "method": request.method,
            "headers": self.recorded_headers(request),
            "header_names": list(request.headers.keys()),
            "gzip": request.headers.get("Content-Encoding", "") == "gzip",
            "body_base64": base64.b64encode(body).decode(),
        }
        tenant.uploads.append(entry)
        raw = body
        if entry["gzip"]:
            if body[:2] == b"\x1f\x8b":
                try:
                    raw = gzip.decompress(body)
                except (OSError, EOFError, zlib.error) as e:
                    entry["error"] = f"not gzip: {e}"
            else:
                # The server stack inflates gzip request bodies itself (a body that is not gzip
                # never gets here: it is refused with 400 before the handler runs).
                entry["inflated_by_server"] = True
        if "error" not in entry:
            entry["request_base64"] = base64.b64encode(raw).decode()
            try:
                entry["batch"] = decode_batch(raw)
            except (DecodeError, KeyError) as e:
                entry["error"] = f"not a BatchedLogRequest: {e}"
        answer = tenant.scripts.next("upload")
        if answer is not None:
            return scripted_response(request, answer, tenant.wait_ms)
        if "error" in entry:
            return web.Response(status=400, text=entry["error"])
        return web.Response(status=200, body=log_response(tenant.wait_ms), content_type="application/x-protobuf")

    async def settings(self, request):
        tenant = self.tenant_of(request)
        path = request.raw_path.split("?", 1)[0]
        if request.match_info.get("tenant") is not None and path.startswith("/t/"):
            path = "/" + path.split("/", 3)[3]
        tenant.settings_requests.append({
            "path": path,
            "query": request.query_string,
            "query_items": list(request.query.items()),
            "headers": self.recorded_headers(request),
        })
        answer = tenant.scripts.next("settings")
        if answer is not None:
            return scripted_response(request, answer, tenant.wait_ms)
        return web.json_response(tenant.document)

    async def control_script(self, request):
        tenant = self.tenants[request.match_info["tenant"]]
        answer = await request.json()
        if not isinstance(answer, dict) or answer.get("path") not in ("upload", "settings"):
            raise web.HTTPBadRequest(text="expected {\"path\": \"upload\" | \"settings\", ...}")
        tenant.scripts[answer["path"]].append(answer)
        return web.json_response({"queued": len(tenant.scripts[answer["path"]])})

    async def control_settings(self, request):
        tenant = self.tenants[request.match_info["tenant"]]
        settings = await request.json()
        if not isinstance(settings, dict):
            raise web.HTTPBadRequest(text="expected an object")
        if "wait_ms" in settings:
            tenant.wait_ms = int(settings["wait_ms"])
        if "document" in settings:
            tenant.document = settings["document"]
        return web.json_response({"wait_ms": tenant.wait_ms, "document": tenant.document})

    async def control_state(self, request):
        tenant = self.tenants[request.match_info["tenant"]]
        return web.json_response({"uploads": tenant.uploads, "settings_requests": tenant.settings_requests})


def register(app):
    """Adds the log-upload and sessions-settings back ends and their control API to the app."""
    backend = LogsBackend()
    for prefix in ("", "/t/{tenant}"):
        app.router.add_post(prefix + "/v1/logs/{name}", backend.upload)
        app.router.add_get(prefix + "/spi/v2/platforms/{platform}/vmp/{app_id}/settings", backend.settings)
    control = "/standin/logs/{tenant}"
    app.router.add_post(control + "/script", backend.control_script)
    app.router.add_post(control + "/settings", backend.control_settings)
    app.router.add_get(control + "/state", backend.control_state)
    return backend
