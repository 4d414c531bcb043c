#!/usr/bin/python3
"""Loopback stand-in for the service back ends, for tests and the demo.

One asyncio program:
  * HTTPS + WSS on 127.0.0.1 with a certificate made at start (the clients trust it through
    the CA file it writes): relay rooms under /v1/rooms/<room id>?role=host|client;
  * UDP STUN binding responders on 127.0.0.1 and ::1 (each responder has the same port on both);
  * a small control API under /standin/ with which a test scripts what a room sends:
      PUT /standin/rooms/<room id>   {"ice_servers": [...],            servers in "joined"
                                      "joined_text": "...",            or the exact "joined" text
                                      "host"|"client": {"before_joined": [frame...],
                                                        "after_joined": [frame...]}}
    where a frame is {"text": "..."} or {"binary": "<base64>"}; before_joined frames go out as
    soon as that role connects. GET /standin/stun counts the requests each responder received.

Run in the foreground:      standin.py --state-dir DIR
Start in the background:    standin.py --state-dir DIR --daemon   (returns once it serves)
Stop a background instance: standin.py --state-dir DIR --stop

Once serving it writes DIR/standin.json (ports, URLs, CA file, and which process it is; see
write_state) and DIR/standin.env (KEY=VALUE lines that point the program at it), and removes both
when it stops. --stop, and --daemon finding a leftover there, signal the process standin.json
names only when it really is that stand-in (its start time and command line match).

ctest's fixture gives --runs-dir DIR instead of --state-dir: each ctest run then has a folder of
its own, DIR/run-<id>-<start time> named after the ctest process among this program's ancestors,
so that runs of one build side by side never meet. That stand-in also ends with its run (a run
cut short never reaches the fixture's --stop) and removes its folder as it ends.
"""

import argparse
import asyncio
import base64
import contextlib
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import time

SYSTEM_PYTHON = "/usr/bin/python3"

try:
    from aiohttp import WSMsgType, web
except ImportError:  # a private interpreter earlier on PATH; the system one has aiohttp
    if os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON) and os.path.exists(SYSTEM_PYTHON):
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON] + sys.argv)
    raise

import account  # noqa: E402  (the account back end; needs aiohttp, imported above)
import crash_settings  # noqa: E402  (the crash reporter's settings back end)
import installations  # noqa: E402  (the installations back end)
import logs  # noqa: E402  (the log-upload and sessions-settings back ends)

STATE_FILE = "standin.json"
ENV_FILE = "standin.env"
LOG_FILE = "standin.log"

ROOM_ID = re.compile(r"^[0-9a-f]{64}$")
ROLES = ("host", "client")
# The clients' own limit; larger messages fail on the receiving client as they would for real.
WS_MAX_MESSAGE = 327_680

STUN_MAGIC = 0x2112A442


# --- STUN -----------------------------------------------------------------------------------

def stun_success(request: bytes, host: str, port: int, family: int) -> bytes:
    """A Binding success response carrying XOR-MAPPED-ADDRESS host:port."""
    transaction = request[8:20]
    key = struct.pack("!I", STUN_MAGIC) + transaction
    raw = socket.inet_pton(family, host)
    xored = bytes(b ^ key[i] for i, b in enumerate(raw))
    family_code = 0x01 if family == socket.AF_INET else 0x02
    value = struct.pack("!BBH", 0, family_code, port ^ (STUN_MAGIC >> 16)) + xored
    attribute = struct.pack("!HH", 0x0020, len(value)) + value
    return struct.pack("!HHI", 0x0101, len(attribute), STUN_MAGIC) + transaction + attribute


def is_binding_request(data: bytes) -> bool:
    return len(data) >= 20 and data[0:2] == b"\x00\x01" and struct.unpack("!I", data[4:8])[0] == STUN_MAGIC


class StunStats:
    def __init__(self, mode: str):
        self.mode = mode
        self.requests = 0


class StunResponder(asyncio.DatagramProtocol):
    """reflect: the sender's own address and port; shifted: the port plus one (as a NAT that
    maps each destination to a new port would); silent: never answers, only counts.
    One per socket; the two sockets of one responder share their stats."""

    def __init__(self, stats: StunStats):
        self.stats = stats
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if not is_binding_request(data):
            return
        self.stats.requests += 1
        if self.stats.mode == "silent":
            return
        host, port = addr[0], addr[1]
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        if self.stats.mode == "shifted":
            port = port % 65535 + 1
        self.transport.sendto(stun_success(data, host, port, family), addr)


async def open_stun_responder(loop, mode: str):
    """Binds one responder to the same free port on 127.0.0.1 and ::1."""
    for _ in range(50):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        probe6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            probe6.bind(("::1", port))
        except OSError:
            probe.close()
            probe6.close()
            continue
        stats = StunStats(mode)
        transports = []
        for sock in (probe, probe6):
            transport, _ = await loop.create_datagram_endpoint(lambda: StunResponder(stats), sock=sock)
            transports.append(transport)
        return port, stats, transports
    raise RuntimeError("no UDP port free on both 127.0.0.1 and ::1")


# --- Relay rooms ------------------------------------------------------------------------------

class Room:
    def __init__(self, room_id: str):
        self.id = room_id
        self.members = {}  # role -> WebSocketResponse
        self.joined = False


class Relay:
    def __init__(self, default_ice_servers):
        self.default_ice_servers = default_ice_servers
        self.rooms = {}
        self.scripts = {}  # room id -> script set through the control API

    def script(self, room_id):
        return self.scripts.get(room_id, {})

    async def send_frames(self, ws, frames):
        for frame in frames:
            if "text" in frame:
                await ws.send_str(frame["text"])
            elif "binary" in frame:
                await ws.send_bytes(base64.b64decode(frame["binary"]))

    async def handle(self, request):
        room_id = request.match_info["room"]
        role = request.query.get("role", "")
        if not ROOM_ID.match(room_id) or role not in ROLES:
            raise web.HTTPBadRequest(text="bad room or role")

        ws = web.WebSocketResponse(max_msg_size=WS_MAX_MESSAGE, autoping=True)
        await ws.prepare(request)
        room = self.rooms.setdefault(room_id, Room(room_id))
        script = self.script(room_id)
        role_script = script.get(role, {})

        previous = room.members.get(role)
        room.members[role] = ws
        if previous is not None and not previous.closed:
            await previous.close(code=1000)  # a newer connection of the same role replaces it
        try:
            await self.send_frames(ws, role_script.get("before_joined", []))
            joined = script.get("joined_text") or json.dumps(
                {"kind": "joined", "ice_servers": script.get("ice_servers", self.default_ice_servers)})
            if not room.joined and all(r in room.members for r in ROLES):
                room.joined = True
                for r in ROLES:
                    member = room.members[r]
                    await member.send_str(joined)
                    await self.send_frames(member, script.get(r, {}).get("after_joined", []))
            elif room.joined:
                # A replacement of one role in a room already met: it joins at once.
                await ws.send_str(joined)
                await self.send_frames(ws, role_script.get("after_joined", []))

            async for message in ws:
                if message.type == WSMsgType.BINARY:
                    other = room.members.get("client" if role == "host" else "host")
                    if not room.joined or other is None or other.closed:
                        await ws.close(code=1008, message=b"not joined")
                        break
                    await other.send_bytes(message.data)
                elif message.type == WSMsgType.TEXT:
                    await ws.close(code=1003, message=b"text not allowed")
                    break
                else:
                    break
        finally:
            if room.members.get(role) is ws:
                del room.members[role]
                # The room ends with either end: the other one is told by its socket closing.
                for other in list(room.members.values()):
                    await other.close(code=1000)
                room.members.clear()
                self.rooms.pop(room_id, None)
        return ws

    async def put_script(self, request):
        room_id = request.match_info["room"]
        if not ROOM_ID.match(room_id):
            raise web.HTTPBadRequest(text="bad room")
        try:
            script = await request.json()
        except json.JSONDecodeError:
            raise web.HTTPBadRequest(text="not JSON")
        if not isinstance(script, dict):
            raise web.HTTPBadRequest(text="expected an object")
        self.scripts[room_id] = script
        return web.json_response({"room": room_id})


# --- Program ----------------------------------------------------------------------------------

def make_certificate(state_dir):
    key = os.path.join(state_dir, "key.pem")
    cert = os.path.join(state_dir, "ca.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "7", "-subj", "/CN=Kestrelvane stand-in",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
         "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(key, 0o600)
    return cert, key


def write_atomically(path, text):
    temporary = path + ".tmp"
    with open(temporary, "w") as f:
        f.write(text)
    os.replace(temporary, path)


def write_state(state_dir, https_port, ca_file, stun_ports):
    base = f"wss://127.0.0.1:{https_port}"
    state = {
        "pid": os.getpid(),
        "start_time": process_stat("self")[2],  # with the pid, which process this is
        "https_port": https_port,
        "https_base_url": f"https://127.0.0.1:{https_port}",
        "signaling_base_url": base,
        "ca_file": ca_file,
        "stun": stun_ports,  # name -> port, bound on both 127.0.0.1 and ::1
    }
    stun = f"127.0.0.1:{stun_ports['reflect_a']},127.0.0.1:{stun_ports['reflect_b']}"
    https = f"https://127.0.0.1:{https_port}/"
    env = (f"KV_SIGNALING_BASE_URL={base}\n"
           f"KV_SERVICE_CA_FILE={ca_file}\n"
           f"KV_STUN_SERVERS={stun}\n"
           # the account back end and the identity providers' pages (account.py)
           + "".join(f"{name}={https}\n" for name in ("KV_IDENTITY_TOOLKIT_URL", "KV_SECURE_TOKEN_URL",
                                                       "KV_APPLE_AUTH_URL", "KV_GOOGLE_AUTH_URL",
                                                       "KV_GOOGLE_TOKEN_URL")))
    write_atomically(os.path.join(state_dir, ENV_FILE), env)
    write_atomically(os.path.join(state_dir, STATE_FILE), json.dumps(state, indent=2) + "\n")


def remove_state(state_dir):
    for name in (STATE_FILE, ENV_FILE):
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(state_dir, name))


# --- Which process is which --------------------------------------------------------------------

def process_stat(pid):
    """(command name, parent id, start time in clock ticks after boot) of a process, from fields
    2, 4 and 22 of /proc/PID/stat; None when there is no such process."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    # The command name is in parentheses and may hold anything, parentheses too.
    name = stat[stat.index(b"(") + 1:stat.rindex(b")")].decode(errors="replace")
    fields = stat[stat.rindex(b")") + 2:].split()  # from field 3 on
    return name, int(fields[1]), int(fields[19])


def is_standin_command(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            arguments = f.read().split(b"\0")
    except (FileNotFoundError, ProcessLookupError):
        return False
    return any(os.path.basename(argument) == b"standin.py" for argument in arguments)


def open_process(pid, start_time):
    """A pidfd of the process with this id and start time, or None when no such process runs (the
    id is free, or another process has it now: a later one, or, for an id written in another PID
    namespace, any). Opened first and checked after, so that a signal sent through it can only
    reach the process checked: had the id changed hands in between, the pidfd names one that ended."""
    if not isinstance(pid, int) or not isinstance(start_time, int) or pid <= 0:
        return None
    try:
        pidfd = os.pidfd_open(pid)
    except ProcessLookupError:
        return None
    stat = process_stat(pid)
    if stat is None or stat[2] != start_time:
        os.close(pidfd)
        return None
    return pidfd


def open_standin(state):
    """A pidfd of the stand-in a state file names, or None when that process is not running it
    (ended, a state file from before stand-ins wrote their start time, or an unrelated process)."""
    pidfd = open_process(state.get("pid"), state.get("start_time"))
    if pidfd is not None and not is_standin_command(state["pid"]):
        os.close(pidfd)
        return None
    return pidfd


def wait_for_exit(pidfd, seconds):
    """True once the process has ended (its pidfd reads ready), False after `seconds`."""
    return bool(select.select([pidfd], [], [], seconds)[0])


def ctest_run_folder(runs_dir):
    """This ctest run's folder below runs_dir, and a pidfd of that ctest process."""
    pid = os.getppid()
    while pid > 0:
        stat = process_stat(pid)
        if stat is None:
            break
        name, parent, start_time = stat
        if name == "ctest":
            pidfd = open_process(pid, start_time)
            if pidfd is None:
                break
            return os.path.join(runs_dir, f"run-{pid}-{start_time}"), pidfd
        pid = parent
    sys.exit("standin: --runs-dir is for ctest's fixture, and no ctest runs this program")


# --- Program ----------------------------------------------------------------------------------

async def serve(state_dir, max_lifetime, run=None):
    loop = asyncio.get_running_loop()
    ca_file, key_file = make_certificate(state_dir)

    stun_ports, stun_transports, responders = {}, [], {}
    for name, mode in (("reflect_a", "reflect"), ("reflect_b", "reflect"), ("shifted", "shifted"),
                       ("silent", "silent")):
        port, responder, transports = await open_stun_responder(loop, mode)
        stun_ports[name] = port
        responders[name] = responder
        stun_transports += transports

    default_ice_servers = [{"urls": [f"stun:127.0.0.1:{stun_ports['reflect_a']}"]},
                           {"urls": [f"stun:127.0.0.1:{stun_ports['reflect_b']}"]}]
    relay = Relay(default_ice_servers)

    async def health(_request):
        return web.json_response({"ok": True})

    async def stun_counts(_request):
        return web.json_response({name: r.requests for name, r in responders.items()})

    app = web.Application()
    app.router.add_get("/v1/rooms/{room}", relay.handle)
    app.router.add_put("/standin/rooms/{room}", relay.put_script)
    app.router.add_get("/standin/health", health)
    app.router.add_get("/standin/stun", stun_counts)
    account.register(app)
    crash_settings.register(app)
    installations.register(app)
    logs.register(app)

    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(ca_file, key_file)
    runner = web.AppRunner(app, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=tls)
    await site.start()
    https_port = site._server.sockets[0].getsockname()[1]

    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if max_lifetime > 0:
        loop.call_later(max_lifetime, stop.set)
    if run is not None:
        def run_ended():  # the ctest run this instance serves
            loop.remove_reader(run)
            stop.set()
        loop.add_reader(run, run_ended)

    write_state(state_dir, https_port, ca_file, stun_ports)
    print(f"standin: serving on {https_port}, STUN {stun_ports}", flush=True)
    try:
        await stop.wait()
    finally:
        remove_state(state_dir)
        for transport in stun_transports:
            transport.close()
        await runner.cleanup()


def read_state(state_dir):
    try:
        with open(os.path.join(state_dir, STATE_FILE)) as f:
            state = json.load(f)
    except (FileNotFoundError, json.JSONDecodeError):
        return None
    return state if isinstance(state, dict) else None


def stop_instance(state_dir, wait_seconds=10.0):
    state = read_state(state_dir)
    if not state:
        return 0
    pidfd = open_standin(state)
    if pidfd is not None:
        try:
            signal.pidfd_send_signal(pidfd, signal.SIGTERM)
            if not wait_for_exit(pidfd, wait_seconds):
                signal.pidfd_send_signal(pidfd, signal.SIGKILL)
                wait_for_exit(pidfd, wait_seconds)
        except ProcessLookupError:
            pass  # it ended meanwhile
        finally:
            os.close(pidfd)
    remove_state(state_dir)
    return 0


def start_daemon(state_dir, max_lifetime, run=None, wait_seconds=30.0):
    stop_instance(state_dir)  # a leftover from an interrupted run
    os.makedirs(state_dir, exist_ok=True)  # (which, of a ctest run, removes its folder as it ends)
    log_path = os.path.join(state_dir, LOG_FILE)
    child = os.fork()
    if child == 0:
        os.setsid()
        if os.fork() != 0:
            os._exit(0)
        devnull = os.open(os.devnull, os.O_RDONLY)
        log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(devnull, 0)
        os.dup2(log, 1)
        os.dup2(log, 2)
        try:
            asyncio.run(serve(state_dir, max_lifetime, run))
        finally:
            if run is not None:
                shutil.rmtree(state_dir, ignore_errors=True)
            os._exit(0)
    os.waitpid(child, 0)
    deadline = time.monotonic() + wait_seconds
    while time.monotonic() < deadline:
        state = read_state(state_dir)
        pidfd = open_standin(state) if state else None
        if pidfd is not None:
            os.close(pidfd)
            print(json.dumps(state))
            return 0
        time.sleep(0.05)
    sys.stderr.write("standin: did not start in time\n")
    with contextlib.suppress(FileNotFoundError), open(log_path) as f:
        sys.stderr.write(f.read())
    return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--state-dir", help="the folder of the instance")
    where.add_argument("--runs-dir", help="the folder below which each ctest run's instance has its own")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--daemon", action="store_true", help="start in the background and return once serving")
    mode.add_argument("--stop", action="store_true", help="stop the instance of this state directory")
    parser.add_argument("--max-lifetime", type=float, default=0,
                        help="stop by itself after this many seconds (default: never; --daemon: 3600)")
    args = parser.parse_args()

    run = None
    if args.runs_dir:
        if not (args.daemon or args.stop):
            parser.error("--runs-dir goes with --daemon or --stop")
        state_dir, run = ctest_run_folder(os.path.abspath(args.runs_dir))
    else:
        state_dir = os.path.abspath(args.state_dir)
    os.makedirs(state_dir, exist_ok=True)
    if args.stop:
        stop_instance(state_dir)
        if run is not None:
            shutil.rmtree(state_dir, ignore_errors=True)
        return 0
    if args.daemon:
        return start_daemon(state_dir, args.max_lifetime or 3600, run)
    asyncio.run(serve(state_dir, args.max_lifetime))
    return 0


if __name__ == "__main__":
    sys.exit(main())
