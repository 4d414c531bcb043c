"""The identity providers' side of browser sign-in, for the stand-in's account back end: Apple's
authorization page and the service's callback page it posts to, Google's authorization page and
token endpoint. Served with and without the tenant prefix, like the account back end.

  GET  auth/authorize?client_id&redirect_uri&response_type=code id_token&response_mode=form_post
       &scope&nonce(64 hex)&state                       Apple: a page whose form posts id_token,
                                                        code, state (and "user" on an account's
                                                        first sign-in) to redirect_uri, or
                                                        error=user_cancelled_authorize when the
                                                        tenant's "apple_outcome" is "cancel"
  POST v1/auth/apple/callback  (form)                   303 to kestrelvane-signin://apple?<the
                                                        posted fields>
  GET  o/oauth2/v2/auth?client_id&redirect_uri&response_type=code&scope&code_challenge
       &code_challenge_method=S256&prompt               Google: 302 to redirect_uri?code=...
                                                        (error=access_denied when the tenant's
                                                        "google_outcome" is "deny")
  POST token  (form: code, client_id, redirect_uri, code_verifier, grant_type=authorization_code)
                                                        200 {"id_token", ...} when the verifier's
                                                        S256 matches the challenge, else 400

The identity tokens are unsigned JWT-shaped texts that the identity toolkit's signInWithIdp of
the same tenant recognises: it checks the provider and, for Apple, that the SHA-256 of the
posted nonce is the nonce the token carries.

Tenant settings (POST /standin/account/<tenant>/settings): "apple_client_id",
"google_client_id" (the core "<project>-<code>"), "apple_user" {"sub","email","firstName",
"lastName"}, "google_user" {"sub","email","name"}, "apple_outcome", "google_outcome".
Control: POST /standin/account/<tenant>/apple/token {"nonce": hash, "sub"?} -> {"id_token",
"code"}: a token as Apple's native sign-in would hand it over.
"""

import base64
import hashlib
import html
import json
import re
import urllib.parse

from aiohttp import web

APPLE_CLIENT_ID = "thh.ctdyvkwqcgw.vhtwrk"
GOOGLE_CLIENT_ID = "418027365190-k7vq2n0d5e8rjw3mxh6tz9cbs4yfpl1a"
GOOGLE_SUFFIX = ".apps.googleusercontent.com"
GOOGLE_SCHEME_PREFIX = "com.googleusercontent.apps."
APPLE_CALLBACK_SCHEME = "kestrelvane-signin"
HEX64 = re.compile(r"^[0-9a-f]{64}$")
BASE64URL43 = re.compile(r"^[A-Za-z0-9_-]{43}$")

DEFAULT_SETTINGS = {
    "apple_client_id": APPLE_CLIENT_ID,
    "google_client_id": GOOGLE_CLIENT_ID,
    "apple_user": {"sub": "001234.apple-person", "email": "ada@example.com", "firstName": "Ada",
                   "lastName": "Lovelace"},
    "google_user": {"sub": "108765432101234567890", "email": "grace@example.com", "name": "Grace Hopper"},
    "apple_outcome": "consent",
    "google_outcome": "consent",
}


def default_settings():
    return json.loads(json.dumps(DEFAULT_SETTINGS))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def query_text(fields):
    return urllib.parse.urlencode(fields, quote_via=urllib.parse.quote)


class IdentityProviders:
    def __init__(self, backend):
        self.backend = backend

    def tenant(self, request):
        return self.backend.tenant_of(request)

    def mint(self, tenant, provider, user, nonce=None):
        payload = {"iss": provider, "sub": user["sub"], "email": user.get("email")}
        if nonce is not None:
            payload["nonce"] = nonce
        token = ".".join([b64url(json.dumps({"alg": "none", "kid": "standin"}).encode()),
                          b64url(json.dumps(payload).encode()),
                          b64url(tenant.token("sig").encode())])
        tenant.idp_tokens[token] = {"provider": provider, "sub": user["sub"], "email": user.get("email"),
                                    "name": user.get("name"), "nonce": nonce}
        return token

    # --- Apple ---------------------------------------------------------------------------

    async def apple_authorize(self, request):
        tenant = self.tenant(request)
        await self.backend.record(request, tenant, "auth/authorize")
        q = request.query
        problems = []
        if q.get("client_id") != tenant.settings["apple_client_id"]:
            problems.append("client_id")
        if q.get("response_type") != "code id_token" or q.get("response_mode") != "form_post":
            problems.append("response_type/response_mode")
        if not HEX64.match(q.get("nonce", "")):
            problems.append("nonce")
        if not q.get("state") or not q.get("redirect_uri", "").startswith("https://"):
            problems.append("state/redirect_uri")
        if problems:
            return web.Response(status=400, text="invalid_request: " + ", ".join(problems))
        fields = {"state": q["state"]}
        if tenant.settings["apple_outcome"] == "cancel":
            fields["error"] = "user_cancelled_authorize"
        else:
            user = tenant.settings["apple_user"]
            fields["code"] = tenant.token("apple-code")
            fields["id_token"] = self.mint(tenant, "apple.com", user, q["nonce"])
            if user["sub"] not in tenant.apple_subjects:
                tenant.apple_subjects.add(user["sub"])
                fields["user"] = json.dumps({"name": {"firstName": user.get("firstName"),
                                                      "lastName": user.get("lastName")},
                                             "email": user.get("email")})
        inputs = "".join(f'<input type="hidden" name="{html.escape(k)}" value="{html.escape(v)}">'
                         for k, v in fields.items())
        page = (f'<!DOCTYPE html><html><body onload="document.forms[0].submit()">'
                f'<form method="post" action="{html.escape(q["redirect_uri"])}">{inputs}'
                f'<noscript><button type="submit">Continue</button></noscript></form></body></html>')
        return web.Response(text=page, content_type="text/html")

    async def apple_callback(self, request):
        tenant = self.tenant(request)
        entry = await self.backend.record(request, tenant, "v1/auth/apple/callback")
        fields = urllib.parse.parse_qs(entry["body"], keep_blank_values=True)
        kept = {k: fields[k][0] for k in ("id_token", "code", "state", "user", "error") if k in fields}
        raise web.HTTPSeeOther(location=f"{APPLE_CALLBACK_SCHEME}://apple?{query_text(kept)}")

    async def control_apple_token(self, request):
        tenant = self.tenant(request)
        body = await self.backend.control_body(request)
        user = dict(tenant.settings["apple_user"])
        if "sub" in body:
            user["sub"] = body["sub"]
        return web.json_response({"id_token": self.mint(tenant, "apple.com", user, body.get("nonce")),
                                  "code": tenant.token("apple-code")})

    # --- Google --------------------------------------------------------------------------

    def google_ids(self, tenant):
        core = tenant.settings["google_client_id"]
        scheme = GOOGLE_SCHEME_PREFIX + core
        return core + GOOGLE_SUFFIX, scheme + ":/oauth2redirect"

    async def google_authorize(self, request):
        tenant = self.tenant(request)
        await self.backend.record(request, tenant, "o/oauth2/v2/auth")
        q = request.query
        client_id, redirect_uri = self.google_ids(tenant)
        if (q.get("client_id") != client_id or q.get("redirect_uri") != redirect_uri
                or q.get("response_type") != "code" or q.get("code_challenge_method") != "S256"
                or not BASE64URL43.match(q.get("code_challenge", ""))):
            return web.Response(status=400, text="invalid_request")
        if tenant.settings["google_outcome"] == "deny":
            raise web.HTTPFound(location=f"{redirect_uri}?{query_text({'error': 'access_denied'})}")
        code = "4/" + tenant.token("google-code")
        tenant.google_codes[code] = {"challenge": q["code_challenge"], "client_id": client_id,
                                     "redirect_uri": redirect_uri}
        raise web.HTTPFound(location=f"{redirect_uri}?{query_text({'code': code, 'scope': q.get('scope', '')})}")

    async def google_token(self, request):
        tenant = self.tenant(request)
        entry = await self.backend.record(request, tenant, "token")
        fields = {k: v[0] for k, v in urllib.parse.parse_qs(entry["body"], keep_blank_values=True).items()}
        grant = tenant.google_codes.pop(fields.get("code", ""), None)
        if (grant is None or fields.get("grant_type") != "authorization_code"
                or fields.get("client_id") != grant["client_id"] or fields.get("redirect_uri") != grant["redirect_uri"]):
            return web.json_response({"error": "invalid_grant"}, status=400)
        verifier = fields.get("code_verifier", "")
        if b64url(hashlib.sha256(verifier.encode("utf-8")).digest()) != grant["challenge"]:
            return web.json_response({"error": "invalid_grant", "error_description": "code_verifier"}, status=400)
        return web.json_response({"id_token": self.mint(tenant, "google.com", tenant.settings["google_user"]),
                                  "access_token": tenant.token("ya29"), "expires_in": 3599,
                                  "token_type": "Bearer", "scope": "openid email profile"})

    # --- identity toolkit ----------------------------------------------------------------

    def sign_in(self, tenant, fields):
        """The signInWithIdp answer for a token this stand-in issued: (status, body), or None for
        a token it does not know (the account back end then answers as it always did)."""
        token = (fields.get("id_token") or [""])[0]
        issued = tenant.idp_tokens.get(token)
        if issued is None:
            return None
        provider = (fields.get("providerId") or [""])[0]
        if provider != issued["provider"]:
            return 400, {"error": {"message": "INVALID_IDP_RESPONSE : provider mismatch"}}
        if provider == "apple.com":
            nonce = (fields.get("nonce") or [""])[0]
            if hashlib.sha256(nonce.encode("utf-8")).hexdigest() != issued["nonce"]:
                return 400, {"error": {"message": "INVALID_IDP_RESPONSE : Nonce is invalid"}}
        uid = provider.split(".")[0] + "-" + hashlib.sha256(issued["sub"].encode()).hexdigest()[:16]
        record = tenant.users.get(uid)
        if record is None or record["deleted"]:
            tenant.users[uid] = {"email": issued["email"], "providers": [provider], "deleted": False}
        answer = self.backend.session_answer(tenant, uid, with_local_id=True)
        answer["email"] = issued["email"]
        answer["providerId"] = provider
        if issued.get("name"):
            answer["displayName"] = issued["name"]
        return 200, answer


def register(app, backend):
    providers = IdentityProviders(backend)
    for prefix in ("", "/t/{tenant}"):
        app.router.add_get(f"{prefix}/auth/authorize", providers.apple_authorize)
        app.router.add_post(f"{prefix}/v1/auth/apple/callback", providers.apple_callback)
        app.router.add_get(f"{prefix}/o/oauth2/v2/auth", providers.google_authorize)
        app.router.add_post(f"{prefix}/token", providers.google_token)
    app.router.add_post("/standin/account/{tenant}/apple/token", providers.control_apple_token)
    return providers
