"""The account back end of the stand-in: e-mail codes, the identity-toolkit and secure-token
calls, account deletion, the update policy, telemetry and the presence WebSocket.

Every endpoint is served twice: at its own path ("/v1/auth/email/send") and under a tenant
prefix ("/t/<tenant>/v1/auth/email/send"). Each tenant has its own users, tokens, scripts,
records and presence sockets, so tests that share one stand-in never see each other's state;
a client picks its tenant by putting the prefix into its base URLs.

Default behaviour (what a real service would answer):
  POST v1/auth/email/send        {"email"}         -> 200 {"retry_after": 60}; the code is
                                                      "123456" unless set through settings
                                                      ("random": six random digits a send);
                                                      each code sent is kept in "mail"
  POST v1/auth/email/verify      {"email","code"}  -> 200 {"uid","custom_token","email"};
                                                      a wrong code 400 {"error":"wrong_code",
                                                      "attempts_left":n}; none sent 400 "expired"
  POST v1/accounts:signInWithCustomToken?key=     -> 200 {"idToken","refreshToken","expiresIn"}
  POST v1/accounts:signInWithIdp?key=             -> 200 {"localId","idToken","refreshToken",...}
  POST v1/accounts:lookup?key=                    -> 200 {"users":[{"providerUserInfo":[...]}]}
  POST v1/accounts:delete?key=                    -> 200 {}
  POST v1/token?key=  (form, grant_type=refresh_token) -> 200 {"id_token","refresh_token",
                                                      "expires_in"}; unknown or revoked 400
  POST v1/account/delete  (Bearer ID token)       -> 200 {}; the account's presence sockets
                                                      close with 4001, later upgrades get 410
  GET  /v1/app/update-policy?platform=            -> 200 {"minimum_build": 0}
  GET  v1/app/releases?platform=                   -> 200 the release feed: the tenant's "release"
                                                      setting, by default {"version": "0.0.0",
                                                      "build": 0, "download_url": ...}
  POST v1/telemetry/connection, v1/telemetry/feature -> 202 {} (recorded)
  GET  v1/account?device=&kind=&name=  (WebSocket, Bearer ID token): "ping" -> "pong";
       {"kind":"connect"|"invitation","to",...} forwarded with "from" (or "unavailable" back);
       {"kind":"network","report"} kept on the device; every change of the account's online
       devices sends {"kind":"devices","devices":[...]} to all of them.

Control API for tests (JSON bodies; <tenant> may be "-" for the unprefixed paths):
  POST /standin/account/<tenant>/script    {"path": "v1/auth/email/send", "status": 429,
                                            "json": {...} | "raw": "text", "times": 1}
       queues an answer for the next request(s) to that path (for "v1/account": refuses the
       upgrade with that status); {"path": ..., "drop": true} closes the connection unanswered
       (HTTP clients retry a dropped request a few times: give drops a "times" of 10 or so);
       {"path": ..., "clear": true} forgets what is still queued for that path; "delay": seconds
       holds the answer back that long (with nothing else given, the normal answer follows)
  POST /standin/account/<tenant>/settings  {"code": "654321", "mute_pong": true,
                                            "attempts": 3, "expires_in": "3600",
                                            "release": {"version", "build", "download_url"}}
  POST /standin/account/<tenant>/revoke    refresh tokens stop working (400 on refresh)
  POST /standin/account/<tenant>/presence/send   {"device": id (absent: all), "text": "..."}
  POST /standin/account/<tenant>/presence/close  {"device": id (absent: all), "code": 1000}
  GET  /standin/account/<tenant>/state     {"requests": [...], "presence": {...}, "users": {uid:
                                            {"email", "providers", "deleted"}}, "mail": [{"email",
                                            "code"}, ...],
                                            "telemetry": {"connection": [...], "feature": [...]}}

Apple's and Google's sign-in pages and token endpoint: identity_providers.py.
"""

import asyncio
import collections
import hashlib
import itertools
import json
import secrets
import urllib.parse

from aiohttp import WSMsgType, web

import identity_providers
from script_queues import ScriptQueues, scripted_response

DEFAULT_CODE = "123456"
DEFAULT_ATTEMPTS = 3
DEFAULT_RELEASE = {"version": "0.0.0", "build": 0, "download_url": "https://kestrelvane.app/mac"}
RECORDED_HEADERS = ("Content-Type", "X-Ios-Bundle-Identifier", "Authorization")


def digest(text, length=16):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:length]


class Connection:
    def __init__(self, ws, device, kind, name, uid, authorization, query):
        self.ws = ws
        self.closing = None  # set while another task closes this socket
        self.device = device
        self.kind = kind
        self.name = name
        self.uid = uid
        self.authorization = authorization
        self.query = query
        self.network = None

    def describe(self):
        entry = {"id": self.device, "name": self.name, "kind": self.kind}
        if self.network is not None:
            entry["network"] = self.network
        return entry


class Tenant:
    def __init__(self):
        self.counter = itertools.count(1)
        self.settings = {"code": DEFAULT_CODE, "mute_pong": False, "attempts": DEFAULT_ATTEMPTS,
                         "expires_in": "3600", "release": dict(DEFAULT_RELEASE),
                         **identity_providers.default_settings()}
        self.idp_tokens = {}  # identity token -> what the provider vouches for (identity_providers.py)
        self.google_codes = {}  # authorization code -> its PKCE challenge, client and redirect URI
        self.apple_subjects = set()  # Apple accounts that signed in once (Apple names the user once)
        self.codes = {}  # email -> {"code", "attempts_left"}
        self.mail = []  # {"email", "code"} of every code sent, in order
        self.users = {}  # uid -> {"email", "providers", "deleted"}
        self.custom_tokens = {}  # token -> uid
        self.id_tokens = {}  # token -> uid
        self.refresh_tokens = {}  # token -> uid
        self.scripts = ScriptQueues()  # path -> answers
        self.requests = []
        self.telemetry = {"connection": [], "feature": []}
        self.connections = []
        self.messages = []  # {"device", "text"} received on presence sockets
        self.closed = []  # {"device", "code"} of sockets that ended

    def token(self, prefix):
        return f"{prefix}-{next(self.counter)}-{digest(str(id(self)) + prefix, 8)}"

    def user(self, uid, email=None, providers=("password",)):
        record = self.users.setdefault(uid, {"email": email, "providers": list(providers), "deleted": False})
        if email and not record["email"]:
            record["email"] = email
        return record

    def issue_session(self, uid):
        id_token = self.token("id")
        refresh_token = self.token("refresh")
        self.id_tokens[id_token] = uid
        self.refresh_tokens[refresh_token] = uid
        return id_token, refresh_token



async def close_connection(connection, code, message=b""):
    """Closes a presence socket from outside its handler. The handler waits for this to finish:
    returning earlier would end the request and drop the connection before the close frame."""
    connection.closing = asyncio.Event()
    try:
        await connection.ws.close(code=code, message=message)
    finally:
        connection.closing.set()


def bearer(request):
    header = request.headers.get("Authorization", "")
    return header[len("Bearer "):] if header.startswith("Bearer ") else None


class AccountBackend:
    def __init__(self):
        self.tenants = collections.defaultdict(Tenant)
        self.providers = None  # the identity providers' pages (identity_providers.py)

    # --- plumbing ------------------------------------------------------------------------

    def tenant_of(self, request):
        return self.tenants[request.match_info.get("tenant", "-")]

    async def record(self, request, tenant, path):
        body = await request.read()
        text = body.decode("utf-8", errors="replace")
        entry = {
            "method": request.method,
            "path": path,
            "query": dict(request.query),
            "headers": {h: request.headers[h] for h in RECORDED_HEADERS if h in request.headers},
            "body": text,
        }
        try:
            entry["json"] = json.loads(text) if text else None
        except json.JSONDecodeError:
            entry["json"] = None
        tenant.requests.append(entry)
        return entry

    def endpoint(self, path, handler):
        """Wraps a handler: records the request, then answers from a script or the handler.
        `path` is the endpoint's path, or a function of the request giving it."""
        async def serve(request):
            tenant = self.tenant_of(request)
            path_text = path(request) if callable(path) else path
            entry = await self.record(request, tenant, path_text)
            answer = tenant.scripts.next(path_text)
            if answer is not None and answer.get("delay"):
                await asyncio.sleep(float(answer["delay"]))
                if not any(key in answer for key in ("status", "json", "raw", "drop")):
                    answer = None  # only held back: the normal answer follows
            if answer is not None:
                return scripted_response(request, answer)
            return await handler(request, tenant, entry)
        return serve

    # --- e-mail codes --------------------------------------------------------------------

    async def email_send(self, request, tenant, entry):
        email = (entry["json"] or {}).get("email")
        if not isinstance(email, str) or "@" not in email:
            return web.json_response({"error": "invalid_email"}, status=400)
        code = tenant.settings["code"]
        if code == "random":
            code = f"{secrets.randbelow(1_000_000):06d}"
        tenant.codes[email] = {"code": code, "attempts_left": tenant.settings["attempts"]}
        tenant.mail.append({"email": email, "code": code})
        return web.json_response({"retry_after": 60})

    async def email_verify(self, request, tenant, entry):
        body = entry["json"] or {}
        email, code = body.get("email"), body.get("code")
        pending = tenant.codes.get(email)
        if pending is None:
            return web.json_response({"error": "expired"}, status=400)
        if code != pending["code"]:
            pending["attempts_left"] -= 1
            if pending["attempts_left"] <= 0:
                del tenant.codes[email]
                return web.json_response({"error": "expired"}, status=400)
            return web.json_response({"error": "wrong_code", "attempts_left": pending["attempts_left"]}, status=400)
        del tenant.codes[email]
        uid = "email-" + digest(email)
        tenant.user(uid, email)
        custom_token = tenant.token("custom")
        tenant.custom_tokens[custom_token] = uid
        return web.json_response({"uid": uid, "custom_token": custom_token, "email": email})

    # --- identity toolkit and secure token ----------------------------------------------

    def session_answer(self, tenant, uid, with_local_id):
        id_token, refresh_token = tenant.issue_session(uid)
        answer = {"idToken": id_token, "refreshToken": refresh_token, "expiresIn": tenant.settings["expires_in"]}
        if with_local_id:
            answer["localId"] = uid
        return answer

    async def identity(self, request, tenant, entry):
        method = request.match_info["method"]
        body = entry["json"] if isinstance(entry["json"], dict) else {}
        if method == "signInWithCustomToken":
            uid = tenant.custom_tokens.pop(body.get("token"), None)
            if uid is None:
                return web.json_response({"error": {"message": "INVALID_CUSTOM_TOKEN"}}, status=400)
            return web.json_response(self.session_answer(tenant, uid, with_local_id=False))
        if method == "signInWithIdp":
            # Read as a form, as the identity toolkit does: a bare "+" is a space.
            fields = urllib.parse.parse_qs(body.get("postBody", ""))
            issued = self.providers.sign_in(tenant, fields)
            if issued is not None:
                return web.json_response(issued[1], status=issued[0])
            token = (fields.get("id_token") or [""])[0]
            provider = (fields.get("providerId") or [""])[0]
            if not token or not provider:
                return web.json_response({"error": {"message": "INVALID_IDP_RESPONSE"}}, status=400)
            uid = "idp-" + digest(provider + token)
            tenant.user(uid, providers=(provider,))
            return web.json_response(self.session_answer(tenant, uid, with_local_id=True))
        uid = tenant.id_tokens.get(body.get("idToken"))
        if uid is None:
            return web.json_response({"error": {"message": "INVALID_ID_TOKEN"}}, status=400)
        if method == "lookup":
            user = tenant.user(uid)
            return web.json_response({"users": [{"localId": uid, "email": user["email"],
                                                 "providerUserInfo": [{"providerId": p} for p in user["providers"]]}]})
        if method == "delete":
            tenant.user(uid)["deleted"] = True
            return web.json_response({})
        return web.json_response({"error": {"message": "UNKNOWN_METHOD"}}, status=404)

    async def token(self, request, tenant, entry):
        fields = urllib.parse.parse_qs(entry["body"], keep_blank_values=True)
        grant = (fields.get("grant_type") or [""])[0]
        refresh_token = (fields.get("refresh_token") or [""])[0]
        uid = tenant.refresh_tokens.get(refresh_token)
        if grant != "refresh_token" or uid is None or tenant.users.get(uid, {}).get("deleted"):
            return web.json_response({"error": {"message": "INVALID_REFRESH_TOKEN"}}, status=400)
        id_token = tenant.token("id")
        tenant.id_tokens[id_token] = uid
        return web.json_response({"id_token": id_token, "refresh_token": refresh_token,
                                  "expires_in": tenant.settings["expires_in"], "user_id": uid})

    # --- service account, update policy, telemetry ---------------------------------------

    async def account_delete(self, request, tenant, entry):
        uid = tenant.id_tokens.get(bearer(request))
        if uid is None:
            return web.json_response({"error": "unauthorized"}, status=401)
        tenant.user(uid)["deleted"] = True
        for connection in [c for c in tenant.connections if c.uid == uid]:
            await close_connection(connection, 4001, b"account deleted")
        return web.json_response({})

    async def update_policy(self, request, tenant, entry):
        return web.json_response({"minimum_build": 0})

    async def releases(self, request, tenant, entry):
        return web.json_response(tenant.settings["release"])

    def telemetry(self, kind):
        async def handler(request, tenant, entry):
            tenant.telemetry[kind].append(entry["json"])
            return web.json_response({}, status=202)
        return handler

    # --- presence ------------------------------------------------------------------------

    async def broadcast_devices(self, tenant, uid):
        online = [c for c in tenant.connections if c.uid == uid]
        text = json.dumps({"kind": "devices", "devices": [c.describe() for c in online]})
        for connection in online:
            if not connection.ws.closed:
                await connection.ws.send_str(text)

    async def relay(self, tenant, sender, message):
        kind, target = message.get("kind"), message.get("to")
        targets = [c for c in tenant.connections if c.uid == sender.uid and c.device == target]
        if not targets:
            await sender.ws.send_str(json.dumps({"kind": "unavailable", "to": target}))
            return
        forwarded = {"kind": kind, "from": sender.describe(), "to": target}
        if kind == "invitation":
            forwarded["url"] = message.get("url")
        for connection in targets:
            await connection.ws.send_str(json.dumps(forwarded))

    async def presence(self, request):
        tenant = self.tenant_of(request)
        path = "v1/account"
        await self.record(request, tenant, path)
        answer = tenant.scripts.next(path)
        if answer is not None:
            return scripted_response(request, answer)
        uid = tenant.id_tokens.get(bearer(request))
        if uid is None:
            return web.json_response({"error": "unauthorized"}, status=401)
        if tenant.user(uid)["deleted"]:
            return web.json_response({"error": "gone"}, status=410)

        ws = web.WebSocketResponse(autoping=True)
        await ws.prepare(request)
        connection = Connection(ws, request.query.get("device", ""), request.query.get("kind", ""),
                                request.query.get("name", ""), uid, request.headers.get("Authorization", ""),
                                dict(request.query))
        tenant.connections.append(connection)
        try:
            await self.broadcast_devices(tenant, uid)
            async for message in ws:
                if message.type != WSMsgType.TEXT:
                    continue
                tenant.messages.append({"device": connection.device, "text": message.data})
                if message.data == "ping":
                    if not tenant.settings["mute_pong"]:
                        await ws.send_str("pong")
                    continue
                try:
                    packet = json.loads(message.data)
                except json.JSONDecodeError:
                    continue
                if not isinstance(packet, dict):
                    continue
                if packet.get("kind") in ("connect", "invitation"):
                    await self.relay(tenant, connection, packet)
                elif packet.get("kind") == "network":
                    connection.network = packet.get("report")
                    await self.broadcast_devices(tenant, uid)
        finally:
            if connection.closing is not None:
                await connection.closing.wait()
            tenant.closed.append({"device": connection.device, "code": ws.close_code})
            if connection in tenant.connections:
                tenant.connections.remove(connection)
            await self.broadcast_devices(tenant, uid)
        return ws

    # --- control -------------------------------------------------------------------------

    async def control_body(self, request):
        try:
            body = await request.json()
        except json.JSONDecodeError:
            raise web.HTTPBadRequest(text="not JSON")
        if not isinstance(body, dict):
            raise web.HTTPBadRequest(text="expected an object")
        return body

    async def control_script(self, request):
        body = await self.control_body(request)
        path = str(body.get("path", "")).lstrip("/")
        if not path:
            raise web.HTTPBadRequest(text="missing path")
        if body.get("clear"):
            self.tenant_of(request).scripts.pop(path, None)
            return web.json_response({"cleared": path})
        self.tenant_of(request).scripts[path].append(body)
        return web.json_response({"queued": path})

    async def control_settings(self, request):
        body = await self.control_body(request)
        self.tenant_of(request).settings.update(body)
        return web.json_response(self.tenant_of(request).settings)

    async def control_revoke(self, request):
        self.tenant_of(request).refresh_tokens.clear()
        return web.json_response({})

    def selected(self, tenant, body):
        device = body.get("device")
        return [c for c in tenant.connections if device is None or c.device == device]

    async def control_send(self, request):
        body = await self.control_body(request)
        tenant = self.tenant_of(request)
        chosen = self.selected(tenant, body)
        for connection in chosen:
            await connection.ws.send_str(str(body.get("text", "")))
        return web.json_response({"sent": len(chosen)})

    async def control_close(self, request):
        body = await self.control_body(request)
        tenant = self.tenant_of(request)
        chosen = self.selected(tenant, body)
        for connection in chosen:
            await close_connection(connection, int(body.get("code", 1000)))
        return web.json_response({"closed": len(chosen)})

    async def control_state(self, request):
        tenant = self.tenant_of(request)
        return web.json_response({
            "requests": tenant.requests,
            "telemetry": tenant.telemetry,
            "users": tenant.users,
            "mail": tenant.mail,
            "presence": {
                "connections": [{"device": c.device, "kind": c.kind, "name": c.name, "uid": c.uid,
                                 "authorization": c.authorization, "query": c.query, "network": c.network}
                                for c in tenant.connections],
                "messages": tenant.messages,
                "closed": tenant.closed,
            },
        })


def register(app):
    """Adds the account back end and its control API to the stand-in's application."""
    backend = AccountBackend()
    endpoints = [
        ("POST", "v1/auth/email/send", backend.email_send),
        ("POST", "v1/auth/email/verify", backend.email_verify),
        ("POST", "v1/token", backend.token),
        ("POST", "v1/account/delete", backend.account_delete),
        ("GET", "v1/app/update-policy", backend.update_policy),
        ("GET", "v1/app/releases", backend.releases),
        ("POST", "v1/telemetry/connection", backend.telemetry("connection")),
        ("POST", "v1/telemetry/feature", backend.telemetry("feature")),
    ]
    def identity_path(request):
        return "v1/accounts:" + request.match_info["method"]

    for prefix in ("", "/t/{tenant}"):
        for method, path, handler in endpoints:
            app.router.add_route(method, f"{prefix}/{path}", backend.endpoint(path, handler))
        app.router.add_post(f"{prefix}/v1/accounts:{{method}}", backend.endpoint(identity_path, backend.identity))
        app.router.add_get(f"{prefix}/v1/account", backend.presence)

    backend.providers = identity_providers.register(app, backend)

    control = "/standin/account/{tenant}"
    app.router.add_post(control + "/script", backend.control_script)
    app.router.add_post(control + "/settings", backend.control_settings)
    app.router.add_post(control + "/revoke", backend.control_revoke)
    app.router.add_post(control + "/presence/send", backend.control_send)
    app.router.add_post(control + "/presence/close", backend.control_close)
    app.router.add_get(control + "/state", backend.control_state)
    return backend
