"""The installations back end of the stand-in: registration of installations, auth tokens and
deletion, recording every request it receives.

Every endpoint is served twice: at its own path ("/v1/projects/<project>/installations/") and
under a tenant prefix ("/t/<tenant>/v1/projects/..."). Each tenant has its own installations,
scripts, settings and records, so tests that share one stand-in never see each other's state;
a client picks its tenant by putting the prefix into its base URL.

Default behaviour (what a real service would answer):
  POST   v1/projects/<p>/installations/                       {"fid","appId","authVersion",
         "sdkVersion"}  -> 200 {"name","fid","refreshToken","authToken":{"token","expiresIn"}};
         the FID sent is kept unless settings give "assign_fid"; a request without the
         "X-Vell-Api-Key" header gets 403, a body without "fid" or "appId" gets 400
  POST   v1/projects/<p>/installations/<fid>/authTokens:generate  (Authorization: FIS_v2 <refresh
         token>) -> 200 {"token","expiresIn"}; an unknown installation or refresh token 401
  DELETE v1/projects/<p>/installations/<fid>/  (Authorization as above) -> 200 {}; an unknown
         installation 404, a wrong refresh token 401
  "expiresIn" is settings "expires_in" (default "604800s").

Control API for tests (JSON bodies; <tenant> may be "-" for the unprefixed paths):
  POST /standin/installations/<tenant>/script    {"path": "register" | "generate" | "delete",
                                                  "status": 500, "json": {...} | "raw": "text",
                                                  "times": 1}
       queues an answer for the next request(s) of that kind; {"path": ..., "drop": true}
       closes the connection unanswered
  POST /standin/installations/<tenant>/settings  {"expires_in": "3600s", "assign_fid": "..."}
  GET  /standin/installations/<tenant>/state     {"requests": [{"method","path","kind",
                                                  "headers","body","json"}...],
                                                  "installations": {fid: {"appId", ...}}}
"""

import collections
import hashlib
import itertools
import json

from aiohttp import web

from script_queues import ScriptQueues, scripted_response

RECORDED_HEADERS = ("Content-Type", "X-Vell-Api-Key", "X-Ios-Bundle-Identifier", "Authorization",
                    "X-quenda-client", "x-goog-fis-ios-iid-migration-auth")
DEFAULT_EXPIRES_IN = "604800s"


class Tenant:
    def __init__(self):
        self.counter = itertools.count(1)
        self.settings = {"expires_in": DEFAULT_EXPIRES_IN, "assign_fid": None}
        self.installations = {}  # fid -> {"appId", "project", "refreshToken", "tokens"}
        self.scripts = ScriptQueues()  # kind -> answers
        self.requests = []

    def token(self, prefix):
        seed = f"{id(self)}-{prefix}-{next(self.counter)}"
        return f"{prefix}-{hashlib.sha256(seed.encode()).hexdigest()[:24]}"


    def auth_token(self, fid):
        token = self.token("auth")
        self.installations[fid]["tokens"].append(token)
        return {"token": token, "expiresIn": self.settings["expires_in"]}


def error_response(status, message):
    return web.json_response({"error": {"code": status, "message": message}}, status=status)


def refresh_token_of(request):
    header = request.headers.get("Authorization", "")
    return header[len("FIS_v2 "):] if header.startswith("FIS_v2 ") else None


class InstallationsBackend:
    def __init__(self):
        self.tenants = collections.defaultdict(Tenant)

    def tenant_of(self, request):
        return self.tenants[request.match_info.get("tenant", "-")]

    async def record(self, request, tenant, kind):
        body = await request.read()
        text = body.decode("utf-8", errors="replace")
        path = request.raw_path.split("?", 1)[0]
        tenant_name = request.match_info.get("tenant")
        if tenant_name is not None and path.startswith("/t/"):
            path = "/" + path.split("/", 3)[3]  # the path as the service sees it, without the tenant
        entry = {
            "method": request.method,
            "path": path,
            "kind": kind,
            "headers": {h: request.headers[h] for h in RECORDED_HEADERS if h in request.headers},
            "body": text,
        }
        try:
            entry["json"] = json.loads(text) if text else None
        except json.JSONDecodeError:
            entry["json"] = None
        tenant.requests.append(entry)
        return entry

    def endpoint(self, kind, handler):
        """Records the request, then answers from a script or the handler."""
        async def serve(request):
            tenant = self.tenant_of(request)
            entry = await self.record(request, tenant, kind)
            answer = tenant.scripts.next(kind)
            if answer is not None:
                return scripted_response(request, answer)
            return await handler(request, tenant, entry)
        return serve

    # --- the service ---------------------------------------------------------------------

    async def register(self, request, tenant, entry):
        if not request.headers.get("X-Vell-Api-Key"):
            return error_response(403, "API key not valid.")
        body = entry["json"] if isinstance(entry["json"], dict) else {}
        fid, app_id = body.get("fid"), body.get("appId")
        if not isinstance(fid, str) or not fid or not isinstance(app_id, str) or not app_id:
            return error_response(400, "fid and appId are required.")
        if tenant.settings.get("assign_fid"):
            fid = tenant.settings["assign_fid"]
        project = request.match_info["project"]
        refresh = tenant.token("refresh")
        tenant.installations[fid] = {"appId": app_id, "project": project, "refreshToken": refresh, "tokens": []}
        return web.json_response({
            "name": f"projects/{project}/installations/{fid}",
            "fid": fid,
            "refreshToken": refresh,
            "authToken": tenant.auth_token(fid),
        })

    def known(self, request, tenant):
        """The installation the path and refresh token name, or an error response."""
        fid = request.match_info["fid"]
        installation = tenant.installations.get(fid)
        if installation is None:
            return None, fid
        if refresh_token_of(request) != installation["refreshToken"]:
            return None, fid
        return installation, fid

    async def generate(self, request, tenant, entry):
        installation, fid = self.known(request, tenant)
        if installation is None:
            return error_response(401, "Unknown installation or refresh token.")
        return web.json_response(tenant.auth_token(fid))

    async def delete(self, request, tenant, entry):
        fid = request.match_info["fid"]
        if fid not in tenant.installations:
            return error_response(404, "Installation not found.")
        installation, _ = self.known(request, tenant)
        if installation is None:
            return error_response(401, "Wrong refresh token.")
        del tenant.installations[fid]
        return web.json_response({})

    # --- control API ---------------------------------------------------------------------

    async def control_script(self, request):
        tenant = self.tenants[request.match_info["tenant"]]
        answer = await request.json()
        if not isinstance(answer, dict) or answer.get("path") not in ("register", "generate", "delete"):
            raise web.HTTPBadRequest(text="expected {\"path\": \"register\" | \"generate\" | \"delete\", ...}")
        tenant.scripts[answer["path"]].append(answer)
        return web.json_response({"queued": len(tenant.scripts[answer["path"]])})

    async def control_settings(self, request):
        tenant = self.tenants[request.match_info["tenant"]]
        settings = await request.json()
        if not isinstance(settings, dict):
            raise web.HTTPBadRequest(text="expected an object")
        tenant.settings.update({k: v for k, v in settings.items() if k in tenant.settings})
        return web.json_response(tenant.settings)

    async def control_state(self, request):
        tenant = self.tenants[request.match_info["tenant"]]
        return web.json_response({"requests": tenant.requests, "installations": tenant.installations})


def register(app):
    """Adds the installations back end and its control API to the stand-in's application."""
    backend = InstallationsBackend()
    base = "v1/projects/{project}/installations"
    for prefix in ("", "/t/{tenant}"):
        app.router.add_post(f"{prefix}/{base}/", backend.endpoint("register", backend.register))
        app.router.add_post(f"{prefix}/{base}/{{fid}}/authTokens:generate",
                            backend.endpoint("generate", backend.generate))
        app.router.add_delete(f"{prefix}/{base}/{{fid}}/", backend.endpoint("delete", backend.delete))

    control = "/standin/installations/{tenant}"
    app.router.add_post(control + "/script", backend.control_script)
    app.router.add_post(control + "/settings", backend.control_settings)
    app.router.add_get(control + "/state", backend.control_state)
    return backend
