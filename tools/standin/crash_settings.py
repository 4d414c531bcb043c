"""The crash reporter's settings back end of the stand-in, recording what it receives.

Served under a tenant prefix, so tests sharing one stand-in never see each other's state:
  GET /crashnest/t/<tenant>/spi/v2/platforms/<platform>/vmp/<app id>/settings
      -> 200 "application/json" with the tenant's settings document (default: an empty object
         with "cache_duration" 3600), unless an answer is queued.

Control API for tests (JSON bodies):
  POST /standin/crashnest/<tenant>/script    {"status": 503, "json": {...} | "raw": "text",
                                              "content_type": "text/html",
                                              "headers": {"Retry-After": "1"}, "times": 1}
       queues an answer for the next request(s); {"drop": true} closes the connection unanswered
  POST /standin/crashnest/<tenant>/settings  {"document": {...}}
  GET  /standin/crashnest/<tenant>/state     {"requests": [{"path", "query", "headers": [[name,
                                              value]...] in the order received}...]}
"""

import asyncio
import collections
import json

from aiohttp import web

from script_queues import ScriptQueues

DEFAULT_DOCUMENT = {"cache_duration": 3600}


class Tenant:
    def __init__(self):
        self.document = json.loads(json.dumps(DEFAULT_DOCUMENT))
        self.scripts = ScriptQueues()
        self.requests = []


def answer_response(request, answer):
    if answer.get("drop"):
        request.transport.abort()
        raise asyncio.CancelledError()
    status = int(answer.get("status", 200))
    headers = dict(answer.get("headers", {}))
    content_type = answer.get("content_type")
    if "json" in answer:
        body = json.dumps(answer["json"])
        return web.Response(status=status, text=body, headers=headers, content_type=content_type or "application/json")
    if "raw" in answer:
        return web.Response(status=status, text=answer["raw"], headers=headers, content_type=content_type or "text/plain")
    if content_type:
        headers["Content-Type"] = content_type
    return web.Response(status=status, headers=headers)


class CrashSettingsBackend:
    def __init__(self):
        self.tenants = collections.defaultdict(Tenant)

    async def settings(self, request):
        tenant = self.tenants[request.match_info["tenant"]]
        prefix = "/crashnest/t/" + request.match_info["tenant"]
        path = request.raw_path.split("?", 1)[0]
        tenant.requests.append({
            "method": request.method,
            "path": path[len(prefix):] if path.startswith(prefix) else path,
            "query": request.query_string,
            "headers": [[name, value] for name, value in request.headers.items()],
        })
        answer = tenant.scripts.next("settings")
        if answer is not None:
            return answer_response(request, answer)
        return web.json_response(tenant.document)

    async def control_script(self, request):
        tenant = self.tenants[request.match_info["tenant"]]
        answer = await request.json()
        if not isinstance(answer, dict):
            raise web.HTTPBadRequest(text="expected an object")
        tenant.scripts["settings"].append(answer)
        return web.json_response({"queued": len(tenant.scripts["settings"])})

    async def control_settings(self, request):
        tenant = self.tenants[request.match_info["tenant"]]
        settings = await request.json()
        if not isinstance(settings, dict) or not isinstance(settings.get("document"), dict):
            raise web.HTTPBadRequest(text="expected {\"document\": {...}}")
        tenant.document = settings["document"]
        return web.json_response({"document": tenant.document})

    async def control_state(self, request):
        tenant = self.tenants[request.match_info["tenant"]]
        return web.json_response({"requests": tenant.requests})


def register(app):
    """Adds the crash reporter's settings back end and its control API to the app."""
    backend = CrashSettingsBackend()
    app.router.add_get("/crashnest/t/{tenant}/spi/v2/platforms/{platform}/vmp/{app_id}/settings", backend.settings)
    control = "/standin/crashnest/{tenant}"
    app.router.add_post(control + "/script", backend.control_script)
    app.router.add_post(control + "/settings", backend.control_settings)
    app.router.add_get(control + "/state", backend.control_state)
    return backend
