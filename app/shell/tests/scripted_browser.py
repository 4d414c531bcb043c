#!/usr/bin/python3
"""A browser for the sign-in tests, started as the host's URL opener with the page to open.

It does what a person clicking "Continue" in a desktop browser causes: it loads the page,
follows HTTP redirects, submits a form the page posts by itself, and hands a URL of any other
scheme to the program the desktop registered for it, exactly as the desktop would: the Exec
line of the .desktop entry that mimeapps.list names for x-scheme-handler/<scheme> (searched in
$XDG_CONFIG_HOME, then $XDG_DATA_HOME/applications), with %u replaced by the URL.

The service's certificate authority comes from KV_SERVICE_CA_FILE. What it did goes to
standard error (and to the file named by KV_TEST_BROWSER_LOG, when set).
"""

import configparser
import html.parser
import os
import shlex
import ssl
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request

MAX_STEPS = 10


def log(line):
    print("scripted-browser: " + line, file=sys.stderr, flush=True)
    path = os.environ.get("KV_TEST_BROWSER_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as out:
            out.write(line + "\n")


class FormReader(html.parser.HTMLParser):
    """The first form of a page: its method, action and the values of its inputs."""

    def __init__(self):
        super().__init__()
        self.form = None
        self.done = False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "form" and self.form is None:
            self.form = {"method": (attrs.get("method") or "get").lower(), "action": attrs.get("action") or "",
                         "fields": []}
        elif tag == "input" and self.form is not None and not self.done and attrs.get("name"):
            self.form["fields"].append((attrs["name"], attrs.get("value") or ""))

    def handle_endtag(self, tag):
        if tag == "form" and self.form is not None:
            self.done = True


class NoRedirects(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def home(variable, fallback):
    value = os.environ.get(variable)
    return value if value and os.path.isabs(value) else os.path.join(os.path.expanduser("~"), fallback)


def scheme_handler(scheme):
    """The Exec line registered for the scheme, or None."""
    key = "x-scheme-handler/" + scheme
    data_home = home("XDG_DATA_HOME", ".local/share")
    for folder in (home("XDG_CONFIG_HOME", ".config"), os.path.join(data_home, "applications")):
        lists = configparser.ConfigParser(interpolation=None, delimiters=("=",))
        lists.optionxform = str
        if not lists.read(os.path.join(folder, "mimeapps.list")):
            continue
        if not lists.has_option("Default Applications", key):
            continue
        for desktop_id in filter(None, lists.get("Default Applications", key).split(";")):
            entry = configparser.ConfigParser(interpolation=None)
            entry.optionxform = str
            if entry.read(os.path.join(data_home, "applications", desktop_id)) and \
                    entry.has_option("Desktop Entry", "Exec"):
                return entry.get("Desktop Entry", "Exec")
    return None


def hand_to_desktop(url):
    scheme = urllib.parse.urlsplit(url).scheme.lower()
    exec_line = scheme_handler(scheme)
    if exec_line is None:
        log(f"no handler for {scheme}")
        return 3
    argv = []
    for word in shlex.split(exec_line):
        if word in ("%u", "%U", "%f", "%F"):
            argv.append(url)
        elif not (len(word) == 2 and word.startswith("%")):
            argv.append(word)
    log(f"handing {scheme} URL to {argv[0]}")
    return subprocess.run(argv).returncode


def main():
    if len(sys.argv) != 2:
        print("usage: scripted_browser.py URL", file=sys.stderr)
        return 2
    context = ssl.create_default_context(cafile=os.environ.get("KV_SERVICE_CA_FILE") or None)
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=context), NoRedirects())
    url, data = sys.argv[1], None
    for _ in range(MAX_STEPS):
        if urllib.parse.urlsplit(url).scheme not in ("http", "https"):
            return hand_to_desktop(url)
        log(("POST " if data is not None else "GET ") + url.split("?")[0])
        try:
            response = opener.open(urllib.request.Request(url, data=data), timeout=20)
            status, headers, body = response.status, response.headers, response.read()
        except urllib.error.HTTPError as answer:
            status, headers, body = answer.code, answer.headers, answer.read()
        if 300 <= status < 400 and headers.get("Location"):
            url, data = urllib.parse.urljoin(url, headers["Location"]), None
            continue
        if status != 200:
            log(f"page answered {status}: {body[:200]!r}")
            return 1
        reader = FormReader()
        reader.feed(body.decode("utf-8", errors="replace"))
        if reader.form is None:
            log("page has nothing to continue with")
            return 1
        target = urllib.parse.urljoin(url, reader.form["action"])
        encoded = urllib.parse.urlencode(reader.form["fields"])
        if reader.form["method"] == "post":
            url, data = target, encoded.encode("ascii")
        else:
            url, data = target.split("?")[0] + "?" + encoded, None
    log("too many steps")
    return 1


if __name__ == "__main__":
    sys.exit(main())
