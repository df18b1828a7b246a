#!/usr/bin/env python3
"""Fake tovra-box: the box's side of the line protocol on TCP, for tests of the engine's box
client and last-login client. Python standard library and the openssl command line only
(TOVRA_OPENSSL names another openssl binary); it never uses the engine.

Methods:
  WHO                  200, body = Base64 of [Customer] CompanyName/SiteName and [Box] BoxID
  LIST/PUBLISH/DELETE/LASTLOG with header User-ID
                       the login: 307 with Password-Type and Challenge
  the same with header User-Authenticate (on the same connection, after the login)
    LIST               200, body = Base64 of the AES-256-CBC encrypted list (session key)
    PUBLISH            200, body = a connection definition made by definition_maker.make_rak
                       for the posted key text ("TRE2 1" LF + Base64, the bytes of a .rae)
    DELETE             200
    LASTLOG            200 with Expiry-Day, Last-Login-Time, Last-Login-Host-Name and an
                       encrypted body of signed sections (the PKI's customer CA key signs)

Login derivation (computed here with hashlib/hmac, independently of the engine):
  K = hex(SHA-256(password)); User-Authenticate = hex(HMAC-SHA-256(K, challenge));
  session key = SHA-256(K || challenge).

Python API: BoxConfig (all switches), FakeBox(config).start() -> port, .stop(), .log (one dict
per request: method, phase "who"/"login"/"request", headers, body, status, and for logins the
challenge, expected_authenticate and session_key in hex), login_values(password, challenge).

Command line: fake_box.py [options]; prints the listening port on its first line of standard
output, then serves until killed. See --help for the switches.
"""

import argparse
import base64
import dataclasses
import hashlib
import hmac
import json
import os
import secrets
import select
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import urllib.parse
from typing import Dict, List, Optional, Sequence, Set, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)
import definition_maker as dm  # noqa: E402

OPENSSL = dm.OPENSSL
BOX_PORT = 6654
METHODS = ("WHO", "LIST", "PUBLISH", "DELETE", "LASTLOG")
PHASES = ("WHO", "LOGIN", "LIST", "PUBLISH", "DELETE", "LASTLOG")
SIGNED = ("Customer", "SecurityPolicy", "Session", "AAA")
STATUS_TEXTS = {200: "OK", 307: "Challenge", 400: "Bad Request", 406: "Not Acceptable",
                431: "Authentication Failed", 432: "Expired", 434: "Invalid User",
                439: "Refused", 441: "Publish Limit", 500: "Internal Error"}
MAX_LINE = 64 * 1024
MAX_BODY = 1024 * 1024


# ---------------------------------------------------------------------------------------------
# derivations and encodings


def login_values(password: str, challenge: str) -> Tuple[str, bytes]:
    """(User-Authenticate text, 32-byte session key) of a login."""
    k = hashlib.sha256(password.encode("utf-8")).hexdigest()
    auth = hmac.new(k.encode("ascii"), challenge.encode("utf-8"), hashlib.sha256).hexdigest()
    key = hashlib.sha256((k + challenge).encode("utf-8")).digest()
    return auth, key


def b64_body(data: bytes) -> bytes:
    """Base64 in LF-ended lines: a reply body must not hold an empty line."""
    return dm.b64_lines(data).encode("ascii")


def aes_encrypt(data: bytes, key: bytes) -> bytes:
    return dm.aes_encrypt(data, key)


def decrypts(data: bytes, key: bytes) -> bool:
    proc = subprocess.run([OPENSSL, "enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv", "00" * 16],
                          input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    return proc.returncode == 0


def encrypt_wrong_key(data: bytes, key: bytes) -> bytes:
    """Ciphertext under another key whose padding does not check out under key."""
    for _ in range(64):
        other = secrets.token_bytes(32)
        out = aes_encrypt(data, other)
        if not decrypts(out, key):
            return out
    raise RuntimeError("no wrong key found")


def sign_hex(data: bytes, key_path: str) -> str:
    return dm.openssl("dgst", "-sha256", "-sign", key_path, input=data).hex()


def flip_hex(text: str) -> str:
    return dm._flip_hex(text)


# ---------------------------------------------------------------------------------------------
# configuration


@dataclasses.dataclass
class BoxConfig:
    users: Dict[str, str] = dataclasses.field(default_factory=lambda: {"user01": "pass01"})
    # login
    password_type: Optional[str] = "SHA256"        # None: header left out
    challenge: Optional[str] = None                # fixed challenge; default random per login
    send_challenge: bool = True
    # statuses answered alone, without headers or body: per phase ("WHO", or a method for the
    # authorised request) and per method for the login
    status: Dict[str, int] = dataclasses.field(default_factory=dict)
    login_status: Dict[str, int] = dataclasses.field(default_factory=dict)  # per method
    status_text: Optional[str] = None              # text of every refusal
    silent: Set[str] = dataclasses.field(default_factory=set)  # phases answered with nothing
    close: Set[str] = dataclasses.field(default_factory=set)   # phases answered by closing
    # WHO
    company_name: str = "Lab Customer Co."
    site_name: str = "Lab Office"
    box_id: str = "TB0000LAB001"
    who_omit: Set[str] = dataclasses.field(default_factory=set)   # "CompanyName", "SiteName", "BoxID"
    # bodies: methods whose body is not Base64, or encrypted under a wrong key
    bad_base64: Set[str] = dataclasses.field(default_factory=set)
    wrong_key: Set[str] = dataclasses.field(default_factory=set)
    # LIST: entries (dicts of the Client section keys) or a whole plain text
    list_entries: List[Dict[str, str]] = dataclasses.field(default_factory=list)
    list_text: Optional[str] = None
    # PUBLISH
    pki: Optional[str] = None
    rak_fields: Dict[str, str] = dataclasses.field(default_factory=dict)
    save_dir: Optional[str] = None
    # LASTLOG headers (None: left out)
    expiry_day: Optional[str] = "2030-03-31"
    last_login_time: Optional[str] = "2016-05-03 14:02:11 +0900"
    last_login_host: Optional[str] = "office-pc 01"     # sent URL-encoded
    # LASTLOG sections
    policy_interval: str = "30"
    policy_term: str = "480"
    reconnect_term: Optional[str] = None            # AutoReconnectTermSinceDisconnection
    session: Optional[Tuple[str, str]] = None       # (SessionKey, SessionKeyExpiration)
    aaa: Dict[str, str] = dataclasses.field(default_factory=lambda: {
        "Port": "8443", "UDPTestPort": "8444", "Address": "198.18.0.10", "Address2": "198.18.0.11"})
    message: Optional[List[Tuple[str, str]]] = None  # [(key, value)] of [Message], in order
    tamper: Set[str] = dataclasses.field(default_factory=set)    # sections whose Sign is changed
    omit: Set[str] = dataclasses.field(default_factory=set)      # "Section" or "Section/Key"
    sign_joiner: Dict[str, str] = dataclasses.field(default_factory=dict)  # section -> separator
    log_path: Optional[str] = None


# ---------------------------------------------------------------------------------------------
# replies


def _render(sections: Sequence[Tuple[str, Sequence[Tuple[str, str]]]]) -> str:
    out = []
    for name, entries in sections:
        out.append("[%s]\r\n" % name)
        out.extend("%s=%s\r\n" % (k, v) for k, v in entries)
    return "".join(out)


def _omit(cfg: BoxConfig, sections):
    result = []
    for name, entries in sections:
        if name in cfg.omit:
            continue
        result.append((name, [(k, v) for k, v in entries if "%s/%s" % (name, k) not in cfg.omit]))
    return result


def who_text(cfg: BoxConfig) -> str:
    customer = [(k, v) for k, v in (("CompanyName", cfg.company_name), ("SiteName", cfg.site_name))
                if k not in cfg.who_omit]
    box = [("BoxID", cfg.box_id)] if "BoxID" not in cfg.who_omit else []
    return _render([("Customer", customer), ("Box", box)])


def list_text(cfg: BoxConfig) -> str:
    if cfg.list_text is not None:
        return cfg.list_text
    return _render([("Client%02d" % (i + 1), list(e.items())) for i, e in enumerate(cfg.list_entries)])


def aaa_signed_keys(entries: Sequence[Tuple[str, str]]) -> List[str]:
    return dm._aaa_signed_keys(entries)


def lastlog_text(cfg: BoxConfig, ca_key: str) -> str:
    """The plain text of the LASTLOG body, every signed section signed with ca_key."""
    customer = [("CompanyName", cfg.company_name), ("SiteName", cfg.site_name)]
    policy = [("VpnConnectionConfirmInterval", cfg.policy_interval), ("MaxVpnConnectionTerm", cfg.policy_term)]
    if cfg.reconnect_term is not None:
        policy.append(("AutoReconnectTermSinceDisconnection", cfg.reconnect_term))
    sections = [("Customer", customer), ("SecurityPolicy", policy)]
    if cfg.session is not None:
        sections.append(("Session", [("SessionKey", cfg.session[0]), ("SessionKeyExpiration", cfg.session[1])]))
    aaa = list(cfg.aaa.items())
    sections.append(("AAA", aaa))
    signed_keys = {"Customer": [k for k, _ in customer], "SecurityPolicy": [k for k, _ in policy],
                   "Session": ["SessionKey", "SessionKeyExpiration"], "AAA": aaa_signed_keys(aaa)}
    signed = []
    for name, entries in sections:
        values = dict((k.lower(), v) for k, v in entries)
        joiner = cfg.sign_joiner.get(name, "")
        data = joiner.join(values[k.lower()] for k in signed_keys[name] if k.lower() in values)
        sign = sign_hex(data.encode("utf-8"), ca_key)
        signed.append((name, entries + [("Sign", flip_hex(sign) if name in cfg.tamper else sign)]))
    if cfg.message is not None:
        signed.append(("Message", list(cfg.message)))
    return _render(_omit(cfg, signed))


# ---------------------------------------------------------------------------------------------
# server


class _Silent(Exception):
    """The phase is answered with nothing: hold the connection until the client goes."""


class _Close(Exception):
    """The phase is answered by closing the connection."""


class _Handler(socketserver.StreamRequestHandler):
    server: "_Server"
    # Unbuffered, so that select() on the socket tells whether a request has begun: a read of
    # the file object that times out leaves it unusable for good, and a client that pauses
    # between requests (a busy machine) lost its connection that way.
    rbufsize = 0

    def _readline(self) -> bytes:
        return self.rfile.readline(MAX_LINE)

    def handle(self) -> None:
        box: FakeBox = self.server.box
        self.connection.settimeout(0.5)
        self.login: Optional[Tuple[str, str, bytes]] = None  # (method, authenticate, session key)
        try:
            while not box.stopping.is_set():
                request = self._read_request()
                if request is None:
                    return
                method, headers, body = request
                try:
                    reply = box.answer(self, method, headers, body)
                except _Silent:
                    self._hold()
                    return
                except _Close:
                    return
                self.wfile.write(reply)
                self.wfile.flush()
        except (ConnectionError, OSError):
            return

    def _read_line_waiting(self) -> bytes:
        box: FakeBox = self.server.box
        while True:
            ready, _, _ = select.select([self.connection], [], [], 0.5)
            if ready:
                return self._readline()
            if box.stopping.is_set():
                return b""

    def _read_request(self):
        line = self._read_line_waiting()
        if not line:
            return None
        parts = line.rstrip(b"\r\n").decode("latin-1").split(" ")
        method = parts[0]
        headers: List[Tuple[str, str]] = []
        while True:
            line = self._read_line_waiting()
            if not line:
                return None
            if line in (b"\r\n", b"\n"):
                break
            name, _, value = line.rstrip(b"\r\n").decode("latin-1").partition(":")
            headers.append((name, value))
        body = None
        names = {n for n, _ in headers}
        if method == "PUBLISH" and "User-Authenticate" in names:
            chunks = []
            size = 0
            while True:
                line = self._read_line_waiting()
                if not line:
                    return None
                if line.startswith(b"\r\n"):
                    break
                size += len(line)
                if size > MAX_BODY:
                    return None
                chunks.append(line)
            body = b"".join(chunks)
        return method, headers, body

    def _hold(self) -> None:
        box: FakeBox = self.server.box
        while not box.stopping.is_set():
            try:
                if not self.connection.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return


class _Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    box: "FakeBox"


class FakeBox:
    def __init__(self, config: Optional[BoxConfig] = None, host: str = "127.0.0.1", port: int = 0):
        self.config = config or BoxConfig()
        self.host = host
        self.requested_port = port
        self.port = 0
        self.log: List[dict] = []
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._server: Optional[_Server] = None
        self._thread: Optional[threading.Thread] = None
        self._published = 0

    # lifecycle
    def start(self) -> int:
        self._server = _Server((self.host, self.requested_port), _Handler)
        self._server.box = self
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1},
                                        daemon=True)
        self._thread.start()
        return self.port

    def stop(self) -> None:
        self.stopping.set()
        if self._server:
            self._server.shutdown()
            self._server.server_close()
        if self._thread:
            self._thread.join(5)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    # helpers
    def _record(self, entry: dict) -> None:
        with self._lock:
            self.log.append(entry)
            if self.config.log_path:
                with open(self.config.log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def _status_line(self, status: int) -> bytes:
        text = STATUS_TEXTS.get(status, "Status")
        if status not in (200, 307) and self.config.status_text is not None:
            text = self.config.status_text
        return ("%d %s\r\n" % (status, text)).encode("latin-1")

    def _reply(self, status: int, headers: Sequence[Tuple[str, str]] = (), body: Optional[bytes] = None) -> bytes:
        out = self._status_line(status)
        out += b"".join(("%s: %s\r\n" % (n, v)).encode("latin-1") for n, v in headers)
        out += b"\r\n"
        if status == 200 and body is not None:
            out += body + b"\r\n"
        return out

    def _who_body(self) -> bytes:
        if "WHO" in self.config.bad_base64:
            return b"!!not*base64!!\n"
        return b64_body(who_text(self.config).encode("utf-8"))

    def _body(self, method: str, plain: bytes, key: bytes) -> bytes:
        if method in self.config.bad_base64:
            return b"!!not*base64!!\n"
        if method in self.config.wrong_key:
            return b64_body(encrypt_wrong_key(plain, key))
        return b64_body(aes_encrypt(plain, key))

    # the exchanges
    def answer(self, handler: _Handler, method: str, headers: List[Tuple[str, str]], body: Optional[bytes]) -> bytes:
        cfg = self.config
        h = dict(headers)
        entry = {"method": method, "headers": headers, "body": body.decode("latin-1") if body is not None else None}
        if method == "WHO":
            entry["phase"] = "who"
            return self._finish(entry, "WHO", lambda: self._reply(200, body=self._who_body()))
        if method not in METHODS:
            entry["phase"] = "unknown"
            return self._finish(entry, None, lambda: self._reply(400))
        if "User-ID" in h:
            entry["phase"] = "login"
            return self._finish(entry, "LOGIN", lambda: self._login(handler, method, h["User-ID"], entry),
                                status_key=("login", method))
        entry["phase"] = "request"
        return self._finish(entry, method, lambda: self._request(handler, method, h, body, entry))

    def _finish(self, entry: dict, phase: Optional[str], make, status_key=None) -> bytes:
        cfg = self.config
        if phase in cfg.silent:
            entry["status"] = None
            self._record(entry)
            raise _Silent()
        if phase in cfg.close:
            entry["status"] = None
            self._record(entry)
            raise _Close()
        forced = None
        if status_key is not None:
            forced = cfg.login_status.get(status_key[1])
        elif phase is not None:
            forced = cfg.status.get(phase)
        if forced is not None:
            # The status alone: no headers, no body.
            entry["status"] = forced
            self._record(entry)
            return self._reply(forced)
        try:
            reply = make()
        except Exception as e:  # a broken test input: answer, never hang
            entry["error"] = str(e)
            reply = self._reply(500)
        entry["status"] = int(reply.split(b" ", 1)[0])
        self._record(entry)
        return reply

    def _login(self, handler: _Handler, method: str, user: str, entry: dict) -> bytes:
        cfg = self.config
        challenge = cfg.challenge if cfg.challenge is not None else secrets.token_hex(16)
        # An unknown user gets a challenge too; its answer cannot match.
        password = cfg.users.get(user, secrets.token_hex(16))
        auth, key = login_values(password, challenge)
        handler.login = (method, auth, key)
        entry.update(challenge=challenge, expected_authenticate=auth, session_key=key.hex())
        headers = []
        if cfg.password_type is not None:
            headers.append(("Password-Type", cfg.password_type))
        if cfg.send_challenge:
            headers.append(("Challenge", challenge))
        return self._reply(307, headers)

    def _request(self, handler: _Handler, method: str, h: Dict[str, str], body: Optional[bytes],
                 entry: dict) -> bytes:
        cfg = self.config
        login = handler.login
        handler.login = None
        given = h.get("User-Authenticate", "").strip()
        if login is None or login[0] != method or not hmac.compare_digest(given.encode(), login[1].encode()):
            entry["auth_ok"] = False
            return self._reply(431)
        entry["auth_ok"] = True
        key = login[2]
        if method == "LIST":
            return self._reply(200, body=self._body("LIST", list_text(cfg).encode("utf-8"), key))
        if method == "DELETE":
            return self._reply(200)
        if method == "PUBLISH":
            return self._reply(200, body=self._publish(body or b""))
        return self._lastlog(key)

    def _publish(self, posted: bytes) -> bytes:
        cfg = self.config
        if not cfg.pki:
            raise RuntimeError("PUBLISH needs a PKI")
        with tempfile.TemporaryDirectory(prefix="fakebox-") as tmp:
            rae = os.path.join(tmp, "posted.rae")
            with open(rae, "wb") as f:
                f.write(posted)
            out = os.path.join(tmp, "published.rak")
            dm.make_rak(rae, cfg.pki, out, **cfg.rak_fields)
            with open(out, "rb") as f:
                rak = f.read()
        with self._lock:
            self._published += 1
            n = self._published
        if cfg.save_dir:
            with open(os.path.join(cfg.save_dir, "published-%d.rak" % n), "wb") as f:
                f.write(rak)
        return rak

    def _lastlog(self, key: bytes) -> bytes:
        cfg = self.config
        if not cfg.pki:
            raise RuntimeError("LASTLOG needs a PKI")
        pki = dm.load_pki(cfg.pki)
        plain = lastlog_text(cfg, pki.ca_key)
        headers = []
        if cfg.expiry_day is not None:
            headers.append(("Expiry-Day", cfg.expiry_day))
        if cfg.last_login_time is not None:
            headers.append(("Last-Login-Time", cfg.last_login_time))
        if cfg.last_login_host is not None:
            headers.append(("Last-Login-Host-Name", urllib.parse.quote_plus(cfg.last_login_host)))
        return self._reply(200, headers, self._body("LASTLOG", plain.encode("utf-8"), key))


# ---------------------------------------------------------------------------------------------
# command line


def _kv(text: str) -> Tuple[str, str]:
    return dm.split_arg(text)


def _method_status(text: str) -> Tuple[str, int]:
    key, value = _kv(text)
    return key.upper(), int(value)


def _build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(description="Fake tovra-box for tests; prints its port, serves until killed.")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (loopback or 198.18.0.0/15)")
    p.add_argument("--port", type=int, default=0, help="port (default: any free one; the box's is 6654)")
    p.add_argument("--pki", help="definition maker PKI folder (PUBLISH, LASTLOG)")
    p.add_argument("--user", type=_kv, action="append", default=[], metavar="ID=PASSWORD",
                   help="known user (default user01=pass01)")
    p.add_argument("--password-type", help="Password-Type value (default SHA256)")
    p.add_argument("--no-password-type", action="store_true")
    p.add_argument("--no-challenge", action="store_true")
    p.add_argument("--challenge", help="fixed challenge text")
    p.add_argument("--status", type=_method_status, action="append", default=[], metavar="PHASE=CODE",
                   help="status of WHO or of the authorised LIST/PUBLISH/DELETE/LASTLOG request")
    p.add_argument("--login-status", type=_method_status, action="append", default=[], metavar="METHOD=CODE",
                   help="status of the login for that method")
    p.add_argument("--status-text", help="status text of every refusal")
    p.add_argument("--silent", action="append", default=[], choices=PHASES, type=str.upper,
                   help="read the request, never answer")
    p.add_argument("--close", action="append", default=[], choices=PHASES, type=str.upper,
                   help="read the request, close the connection without an answer")
    p.add_argument("--company", help="[Customer] CompanyName")
    p.add_argument("--site", help="[Customer] SiteName")
    p.add_argument("--box-id", help="[Box] BoxID")
    p.add_argument("--who-omit", action="append", default=[], choices=("CompanyName", "SiteName", "BoxID"))
    p.add_argument("--bad-base64", action="append", default=[], type=str.upper, metavar="METHOD",
                   help="a body that is not Base64 for WHO, LIST or LASTLOG")
    p.add_argument("--wrong-key", action="append", default=[], type=str.upper, metavar="METHOD",
                   help="encrypt the body of LIST or LASTLOG under another key")
    p.add_argument("--list-entry", action="append", default=[], metavar="K=V;K=V",
                   help="one ClientNN section (ClientID, HostName, CreatedTime, LastLoginTime)")
    p.add_argument("--list-file", help="plain text of the LIST body, used as is")
    p.add_argument("--rak-field", type=_kv, action="append", default=[], metavar="FIELD=VALUE",
                   help="definition_maker.make_rak field of the published definition")
    p.add_argument("--save-dir", help="folder for copies of the published definitions")
    for name in ("expiry-day", "last-login-time", "last-login-host"):
        p.add_argument("--" + name)
        p.add_argument("--no-" + name, action="store_true", help="leave the header out")
    p.add_argument("--policy-interval")
    p.add_argument("--policy-term")
    p.add_argument("--reconnect-term", help="adds AutoReconnectTermSinceDisconnection")
    p.add_argument("--session", nargs=2, metavar=("KEY", "EXPIRATION"), help="adds [Session]")
    p.add_argument("--aaa", type=_kv, action="append", default=[], metavar="KEY=VALUE",
                   help="[AAA] value (Port, UDPTestPort, Address, Address2, Address3 ...)")
    p.add_argument("--message", type=_kv, action="append", default=None, metavar="KEY=VALUE",
                   help="[Message] line, in order (Type, Title, Paragraph, ..., URL)")
    p.add_argument("--tamper", action="append", default=[], choices=SIGNED)
    p.add_argument("--omit", action="append", default=[], metavar="SECTION[/KEY]")
    p.add_argument("--sign-joiner", type=_kv, action="append", default=[], metavar="SECTION=TEXT",
                   help="sign the section's values joined by TEXT (a wrong signature)")
    p.add_argument("--log", help="append one JSON line per request to this file")
    return p


def config_from_args(args) -> BoxConfig:
    cfg = BoxConfig()
    if args.user:
        cfg.users = dict(args.user)
    if args.password_type is not None:
        cfg.password_type = args.password_type
    if args.no_password_type:
        cfg.password_type = None
    cfg.send_challenge = not args.no_challenge
    cfg.challenge = args.challenge
    for phase, code in args.status:
        cfg.status[phase] = code
    for method, code in args.login_status:
        cfg.login_status[method] = code
    cfg.status_text = args.status_text
    cfg.silent = set(args.silent)
    cfg.close = set(args.close)
    if args.company is not None:
        cfg.company_name = args.company
    if args.site is not None:
        cfg.site_name = args.site
    if args.box_id is not None:
        cfg.box_id = args.box_id
    cfg.who_omit = set(args.who_omit)
    cfg.bad_base64 = set(args.bad_base64)
    cfg.wrong_key = set(args.wrong_key)
    for text in args.list_entry:
        cfg.list_entries.append(dict(_kv(item) for item in text.split(";") if item))
    if args.list_file:
        with open(args.list_file, "rb") as f:
            cfg.list_text = f.read().decode("utf-8")
    cfg.pki = args.pki
    cfg.rak_fields = dict(args.rak_field)
    cfg.save_dir = args.save_dir
    for name in ("expiry_day", "last_login_time", "last_login_host"):
        if getattr(args, name) is not None:
            setattr(cfg, name, getattr(args, name))
        if getattr(args, "no_" + name):
            setattr(cfg, name, None)
    if args.policy_interval is not None:
        cfg.policy_interval = args.policy_interval
    if args.policy_term is not None:
        cfg.policy_term = args.policy_term
    cfg.reconnect_term = args.reconnect_term
    if args.session:
        cfg.session = (args.session[0], args.session[1])
    for key, value in args.aaa:
        cfg.aaa[key] = value
    cfg.message = args.message
    cfg.tamper = set(args.tamper)
    cfg.omit = set(args.omit)
    cfg.sign_joiner = dict(args.sign_joiner)
    cfg.log_path = args.log
    return cfg


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _build_parser().parse_args(argv)
    box = FakeBox(config_from_args(args), args.host, args.port)
    try:
        port = box.start()
    except OSError as e:
        print("fake_box: cannot listen on %s:%d: %s" % (args.host, args.port, e), file=sys.stderr)
        return 1
    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()
    parent = os.getppid()
    try:
        # A test that died without killing its peer leaves no box behind.
        while not box.stopping.wait(1):
            if os.getppid() != parent:
                break
    except KeyboardInterrupt:
        pass
    finally:
        box.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
