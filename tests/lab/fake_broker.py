#!/usr/bin/env python3
"""Fake broker: plays the connection broker's side of the NAT-type test (TEST over UDP and
TCP) and of the three-step BIND, good or deliberately wrong, for tests of the client.

Python standard library and the openssl command line only (set TOVRA_OPENSSL to use another
openssl binary). Every authenticator and key is computed here from the definition's values,
so a mistake on the client's side shows as a refused exchange or a failed check.

Wire format: request line "METHOD qel-client 2", header lines "Name:Value", an empty line;
replies are a status line, header lines, an empty line and, for the third BIND, a body of
Base64 lines that ends with an empty line. Over UDP a request and its reply are one datagram.

The three BIND requests on one TCP connection:
  1  Box-ID, Client-ID                      -> 307, Challenge (the server challenge)
  2  Challenge (client's), Client-Authenticate -> 200, AAA-Authenticate
  3  Login-ID, User-Authenticate, ...       -> 200, Connection-Info-Signature, body
Keys (SHA-256 throughout; hex is lower case; "first n" = first n characters):
  Client-Authenticate = HMAC(first 32 of hex(SHA256(BoxID+ClientID+QELKey)), server challenge)
  AAA-Authenticate    = HMAC(AAAKey, client challenge)
  password digest     = hex(SHA256(password))
  Login-ID            = HMAC(first 32 of hex(SHA256(QELKey+lower login)), server challenge)
  User-Authenticate   = HMAC(first 16 of hex(SHA256(QELKey+lower login+digest)), server challenge)
                        (the login left out when the request carries "Reconnect: true")
  content key         = SHA256(AAAKey + server challenge)            (32 bytes)
  body                = Base64(AES-256-CBC(content, content key, zero IV))
  Connection-Info-Signature = HMAC(content key, content)
  VPN password        = HMAC(QELKey+lower login+digest, Ticket)      (login left out likewise)

Command line:
  serve [switches]   listen, print one JSON line {"host", "tcp_port", "udp_port"}, serve until
                     SIGTERM/SIGINT. Switches: see serve -h. Every request is appended as a
                     JSON line to --log FILE (method, session, headers, the values computed).
  golden [values]    print the values above for fixed inputs as JSON.

Python API: Broker(BrokerConfig(...)) with start()/stop(), ports in tcp_port/udp_port,
records (list of dicts, like the --log lines); golden(...) -> dict.
"""

import argparse
import base64
import dataclasses
import hashlib
import hmac
import json
import os
import secrets
import signal
import socket
import socketserver
import sys
import threading
import time
from typing import Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)
import definition_maker as dm  # noqa: E402  the lab's own definition tool; never the client's code

STATUS_TEXTS = {
    200: "OK", 307: "Challenge", 333: "Redirect", 401: "Unauthorized", 404: "Not Found",
    410: "Gone", 431: "Authentication Failed", 432: "Expired", 434: "Not Registered",
    435: "Password Policy", 436: "Locked", 437: "Definition Invalid", 500: "Internal Error",
    503: "Service Unavailable",
}
NAT_MODES = ("none", "cone", "inflective", "symmetric")
VALUE_MODES = ("good", "wrong", "short", "empty", "missing")
BODY_MODES = ("good", "not-base64", "wrong-key")


class BrokerError(Exception):
    """An openssl call failed or a switch is not usable."""


# ---------------------------------------------------------------------------------------------
# the broker's own computations


def sha256_hex(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def hmac_hex(key: bytes, data: bytes) -> str:
    return hmac.new(key, data, hashlib.sha256).hexdigest()


def password_digest(password: str) -> str:
    return sha256_hex(password.encode("utf-8"))


def client_authenticate(box_id: str, client_id: str, qel_key: str, server_challenge: str) -> str:
    key = sha256_hex((box_id + client_id + qel_key).encode("utf-8"))[:32]
    return hmac_hex(key.encode("ascii"), server_challenge.encode("utf-8"))


def aaa_authenticate(aaa_key: str, client_challenge: str) -> str:
    return hmac_hex(aaa_key.encode("utf-8"), client_challenge.encode("utf-8"))


def login_id(qel_key: str, login: str, server_challenge: str) -> str:
    key = sha256_hex((qel_key + login.lower()).encode("utf-8"))[:32]
    return hmac_hex(key.encode("ascii"), server_challenge.encode("utf-8"))


def user_authenticate(qel_key: str, login: str, password: str, server_challenge: str,
                      reconnect: bool = False) -> str:
    who = "" if reconnect else login.lower()
    key = sha256_hex((qel_key + who + password_digest(password)).encode("utf-8"))[:16]
    return hmac_hex(key.encode("ascii"), server_challenge.encode("utf-8"))


def content_key(aaa_key: str, server_challenge: str) -> bytes:
    return hashlib.sha256((aaa_key + server_challenge).encode("utf-8")).digest()


def content_signature(key: bytes, content: bytes) -> str:
    return hmac_hex(key, content)


def vpn_password(qel_key: str, login: str, password: str, ticket: str,
                 reconnect: bool = False) -> str:
    who = "" if reconnect else login.lower()
    key = (qel_key + who + password_digest(password)).encode("utf-8")
    return hmac_hex(key, ticket.encode("utf-8"))


def _broker_errors(step, *args):
    """Runs a definition_maker step; its failures become the broker's."""
    try:
        return step(*args)
    except dm.MakerError as e:
        raise BrokerError(str(e)) from e


def aes_encrypt(data: bytes, key: bytes) -> bytes:
    """AES-256-CBC, zero IV, PKCS#7 padding, through the openssl CLI."""
    return _broker_errors(dm.aes_encrypt, data, key)


def aes_decrypt(data: bytes, key: bytes) -> bytes:
    return _broker_errors(dm.aes_decrypt, data, key)


def golden(box_id: str, client_id: str, qel_key: str, aaa_key: str, server_challenge: str,
           client_challenge: str, login: str, password: str, ticket: str, content: bytes,
           reconnect: bool = False) -> Dict[str, str]:
    """Every authenticator and key of one bind, for fixed inputs."""
    ckey = content_key(aaa_key, server_challenge)
    return {
        "password_digest": password_digest(password),
        "client_authenticate": client_authenticate(box_id, client_id, qel_key, server_challenge),
        "aaa_authenticate": aaa_authenticate(aaa_key, client_challenge),
        "login_id": login_id(qel_key, login, server_challenge),
        "user_authenticate": user_authenticate(qel_key, login, password, server_challenge,
                                               reconnect),
        "content_key": ckey.hex(),
        "content_signature": content_signature(ckey, content),
        "vpn_password": vpn_password(qel_key, login, password, ticket, reconnect),
    }


def flip_hex(text: str) -> str:
    """The same text with its first hex digit changed."""
    if not text:
        return "0"
    return ("1" if text[0] == "0" else "0") + text[1:]


def apply_mode(value: str, mode: str) -> Optional[str]:
    """The value as a switch wants it sent; None: leave the header out."""
    if mode == "good":
        return value
    if mode == "wrong":
        return flip_hex(value)
    if mode == "short":
        return value[:-1]
    if mode == "empty":
        return ""
    return None


# ---------------------------------------------------------------------------------------------
# configuration


def default_content() -> List[Tuple[str, List[Tuple[str, str]]]]:
    return [
        ("VPN", [("Ticket", ""), ("Protocol", ""), ("DstAddress", "198.18.0.10"),
                 ("DstPort", "1194"), ("VirtualBoxAddress", "198.18.200.1/255.255.255.0")]),
        ("LAN", [("BoxAddress", "198.18.1.1/255.255.255.0"), ("Gateway", "198.18.1.254")]),
    ]


@dataclasses.dataclass
class BrokerConfig:
    host: str = "127.0.0.1"
    also_listen: List[str] = dataclasses.field(default_factory=list)  # alias addresses, same ports
    alias: Optional[str] = None         # the Alias reported; default: first also_listen, else host
    tcp_port: int = 0
    udp_port: int = 0
    udp: bool = True                    # False: no UDP socket at all (the port stays closed)
    # the definition's values
    box_id: str = "TB0000LAB001"
    client_id: str = "CL0001"
    qel_key: str = "qelkey-0123456789abcdef0123456789abcdef"
    aaa_key: str = "aaakey-fedcba9876543210fedcba9876543210"
    root_key_id: Optional[str] = None   # checked against RootCA-Key-ID when set (437 otherwise)
    users: Dict[str, str] = dataclasses.field(default_factory=lambda: {"user01": "Passw0rd!"})
    max_tries: int = 5
    # TEST
    nat: str = "none"
    nat_address: str = "198.18.0.1"
    kept_id: bool = True
    test_status: int = 200
    test_remain: Optional[str] = None
    test_omit: List[str] = dataclasses.field(default_factory=list)
    test_port: Optional[str] = None     # literal Port value of TEST replies
    drop_repeat_port: bool = False      # no answer to a TEST from a source port seen before
    silent_alias: bool = False          # the also_listen addresses take TESTs but never answer
    # behaviour
    silent: bool = False
    silent_udp: bool = False
    silent_tcp: bool = False
    delay: float = 0.0
    silent_bind: List[int] = dataclasses.field(default_factory=list)  # BINDs left unanswered
    server_challenge: Optional[str] = None
    ticket: Optional[str] = None
    statuses: Dict[int, Tuple[int, Optional[str]]] = dataclasses.field(default_factory=dict)
    redirect_session: Optional[int] = None
    redirect_address: Optional[str] = None  # "self": this broker's host and TCP port
    redirect_port: Optional[str] = None  # None: no Port header
    redirect_times: Optional[int] = None  # None: every time
    aaa_auth: str = "good"
    signature: str = "good"
    body: str = "good"
    content_set: List[Tuple[str, str, str]] = dataclasses.field(default_factory=list)
    content_del: List[Tuple[str, str]] = dataclasses.field(default_factory=list)
    log_path: Optional[str] = None


def config_from_rak(cfg: BrokerConfig, rak_path: str, pc_key_path: str) -> None:
    """Takes BoxID, ClientID, QELKey, AAAKey and the root key id from a definition file."""
    text = dm.read_rak(rak_path, pc_key_path).body_text
    for attr, section, key in (("box_id", "Key", "BoxID"), ("client_id", "Key", "ClientID"),
                               ("qel_key", "Key", "QELKey"), ("aaa_key", "Key", "AAAKey"),
                               ("root_key_id", "RootCert", "KeyID")):
        value = dm.ini_get(text, section, key)
        if value is None:
            raise BrokerError("%s/%s missing in %s" % (section, key, rak_path))
        setattr(cfg, attr, value)


# ---------------------------------------------------------------------------------------------
# the broker


def _make_server(base: type, host: str, port: int,
                 handler: type) -> socketserver.BaseServer:
    """A threading server of base on host:port, its address family taken from host."""

    class Server(base):  # type: ignore[misc, valid-type]
        allow_reuse_address = True
        daemon_threads = True
        block_on_close = False
        address_family = socket.AF_INET6 if ":" in host else socket.AF_INET

    return Server((host, port), handler)


def parse_request(data: bytes) -> Tuple[str, Dict[str, str], List[Tuple[str, str]]]:
    """Method, headers (first of each name) and all header pairs of one request."""
    lines = data.decode("utf-8", "replace").split("\r\n")
    method = lines[0].split(" ")[0] if lines else ""
    pairs: List[Tuple[str, str]] = []
    for line in lines[1:]:
        if not line.strip():
            break
        name, sep, value = line.partition(":")
        if sep:
            pairs.append((name, value.lstrip(" ")))
    headers: Dict[str, str] = {}
    for name, value in pairs:
        headers.setdefault(name, value)
    return method, headers, pairs


def render_reply(status: int, headers: List[Tuple[str, str]],
                 body: Optional[bytes] = None) -> bytes:
    out = "%d %s\r\n" % (status, STATUS_TEXTS.get(status, "Status"))
    out += "".join("%s:%s\r\n" % (k, v) for k, v in headers)
    out += "\r\n"
    data = out.encode("utf-8")
    if body is not None:
        data += body
    return data


class _Conn:
    """State of one TCP connection: the BIND stage and its challenges."""

    def __init__(self) -> None:
        self.server_challenge: Optional[str] = None
        self.client_challenge: Optional[str] = None
        self.client_ok = False


class Broker:
    def __init__(self, config: BrokerConfig) -> None:
        self.cfg = config
        self.records: List[dict] = []
        self.tcp_port = 0
        self.udp_port = 0
        self._lock = threading.Lock()
        self._seen_ports: Dict[int, int] = {}   # source port -> TESTs seen from it
        self._failures: Dict[str, int] = {}      # lower login -> wrong passwords
        self._redirects = 0
        self._servers: List[socketserver.BaseServer] = []
        self._threads: List[threading.Thread] = []
        self._stopping = threading.Event()

    # -- life cycle

    def start(self) -> "Broker":
        # Ports the system picks on the first address may be taken on the others (or the UDP
        # one): pick again a few times before giving up.
        picked = self.cfg.tcp_port == 0 or self.cfg.udp_port == 0
        for attempt in range(10):
            try:
                return self._start()
            except OSError:
                self.stop()
                self._stopping.clear()
                if not picked or attempt == 9:
                    raise
        return self

    def _start(self) -> "Broker":
        hosts = [self.cfg.host] + list(self.cfg.also_listen)
        tcp_port, udp_port = self.cfg.tcp_port, self.cfg.udp_port
        for index, host in enumerate(hosts):
            is_alias = index > 0
            tcp = self._make_tcp(host, tcp_port, is_alias)
            self._serve(tcp)
            tcp_port = tcp.server_address[1]
            if self.cfg.udp:
                udp = self._make_udp(host, udp_port, is_alias)
                self._serve(udp)
                udp_port = udp.server_address[1]
        self.tcp_port, self.udp_port = tcp_port, (udp_port if self.cfg.udp else 0)
        return self

    def stop(self) -> None:
        self._stopping.set()
        for server in self._servers:
            server.shutdown()
            server.server_close()
        for thread in self._threads:
            thread.join(5)
        self._servers.clear()
        self._threads.clear()

    def __enter__(self) -> "Broker":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _serve(self, server: socketserver.BaseServer) -> None:
        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                  daemon=True)
        thread.start()
        self._servers.append(server)
        self._threads.append(thread)

    def _make_tcp(self, host: str, port: int, is_alias: bool) -> socketserver.BaseServer:
        broker = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self) -> None:
                broker._handle_tcp(self.request, self.client_address, is_alias)

        return _make_server(socketserver.ThreadingTCPServer, host, port, Handler)

    def _make_udp(self, host: str, port: int, is_alias: bool) -> socketserver.BaseServer:
        broker = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self) -> None:
                data, sock = self.request
                broker._handle_udp(data, sock, self.client_address, is_alias)

        return _make_server(socketserver.ThreadingUDPServer, host, port, Handler)

    # -- records

    def _record(self, entry: dict) -> None:
        with self._lock:
            self.records.append(entry)
            if self.cfg.log_path:
                with open(self.cfg.log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def _pause(self) -> None:
        if self.cfg.delay > 0:
            self._stopping.wait(self.cfg.delay)

    # -- transports

    def _handle_udp(self, data: bytes, sock: socket.socket, peer, is_alias: bool) -> None:
        method, headers, pairs = parse_request(data)
        entry = {"transport": "UDP", "method": method, "headers": headers, "pairs": pairs,
                 "peer": list(peer[:2]), "alias_listener": is_alias}
        if method != "TEST":
            entry["reply"] = None
            self._record(entry)
            return
        reply = self._test_reply(peer, is_alias, entry)
        silent = self.cfg.silent or self.cfg.silent_udp or reply is None
        entry["answered"] = not silent
        self._record(entry)
        if silent:
            return
        self._pause()
        sock.sendto(reply, peer)

    def _handle_tcp(self, sock: socket.socket, peer, is_alias: bool) -> None:
        conn = _Conn()
        buf = b""
        sock.settimeout(0.2)
        while not self._stopping.is_set():
            end = buf.find(b"\r\n\r\n")
            if end < 0:
                try:
                    chunk = sock.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not chunk:
                    return
                buf += chunk
                continue
            data, buf = buf[:end + 4], buf[end + 4:]
            method, headers, pairs = parse_request(data)
            entry = {"transport": "TCP", "method": method, "headers": headers, "pairs": pairs,
                     "peer": list(peer[:2]), "alias_listener": is_alias}
            if method == "TEST":
                reply = self._test_reply(peer, is_alias, entry)
            elif method == "BIND":
                reply = self._bind_reply(conn, headers, entry)
            else:
                reply = render_reply(500, [])
            silent = (self.cfg.silent or self.cfg.silent_tcp or reply is None
                      or entry.get("session") in self.cfg.silent_bind)
            entry["answered"] = not silent
            self._record(entry)
            if silent:
                continue
            self._pause()
            try:
                sock.sendall(reply)
            except OSError:
                return

    # -- TEST

    def _test_reply(self, peer, is_alias: bool, entry: dict) -> Optional[bytes]:
        cfg = self.cfg
        real_port = int(peer[1])
        with self._lock:
            seen = self._seen_ports.get(real_port, 0)
            self._seen_ports[real_port] = seen + 1
        entry["seen_before"] = seen
        if is_alias and cfg.silent_alias:
            return None
        if seen and cfg.drop_repeat_port:
            return None
        if cfg.test_status != 200:
            headers = [("Remain", cfg.test_remain)] if cfg.test_remain is not None else []
            return render_reply(cfg.test_status, headers)
        if cfg.nat == "none":
            address, port = peer[0], real_port
        elif cfg.nat == "cone":
            address, port = cfg.nat_address, real_port
        elif cfg.nat == "inflective":
            address, port = cfg.nat_address, (real_port + 1000 - 1) % 65535 + 1
        else:
            # a new mapping for every destination: each further test from the port moves on
            address, port = cfg.nat_address, (real_port + 100 + 2 * seen - 1) % 65535 + 1
        alias = cfg.alias or (cfg.also_listen[0] if cfg.also_listen else cfg.host)
        headers = [("Address", address), ("Port", cfg.test_port or str(port)), ("Alias", alias)]
        if cfg.kept_id:
            headers.append(("Kept-Address-ID", "KA%05d" % port))
        headers = [(k, v) for k, v in headers if k not in cfg.test_omit]
        entry["reply_headers"] = headers
        return render_reply(200, headers)

    # -- BIND

    def _override(self, session: int, entry: dict) -> Optional[bytes]:
        """A status or redirect that the switches put at this session."""
        cfg = self.cfg
        if cfg.redirect_session == session:
            with self._lock:
                due = cfg.redirect_times is None or self._redirects < cfg.redirect_times
                if due:
                    self._redirects += 1
            if due:
                headers = []
                address, port = cfg.redirect_address, cfg.redirect_port
                if address == "self":
                    address, port = cfg.host, str(self.tcp_port)
                if address is not None:
                    headers.append(("Address", address))
                if port is not None:
                    headers.append(("Port", port))
                entry["status"] = 333
                return render_reply(333, headers)
        if session in cfg.statuses:
            status, remain = cfg.statuses[session]
            entry["status"] = status
            return render_reply(status, [("Remain", remain)] if remain is not None else [])
        return None

    def _bind_reply(self, conn: _Conn, headers: Dict[str, str], entry: dict) -> bytes:
        for session, header, step in ((1, "Box-ID", self._bind1),
                                      (2, "Client-Authenticate", self._bind2),
                                      (3, "Login-ID", self._bind3)):
            if header in headers:
                entry["session"] = session
                override = self._override(session, entry)
                return override if override is not None else step(conn, headers, entry)
        entry["status"] = 500
        return render_reply(500, [])

    def _bind1(self, conn: _Conn, headers: Dict[str, str], entry: dict) -> bytes:
        cfg = self.cfg
        if headers.get("Box-ID") != cfg.box_id or headers.get("Client-ID") != cfg.client_id:
            entry["status"] = 404
            return render_reply(404, [])
        conn.server_challenge = cfg.server_challenge or secrets.token_hex(32)
        entry["status"] = 307
        entry["server_challenge"] = conn.server_challenge
        return render_reply(307, [("Challenge", conn.server_challenge)])

    def _bind2(self, conn: _Conn, headers: Dict[str, str], entry: dict) -> bytes:
        cfg = self.cfg
        if conn.server_challenge is None:
            entry["status"] = 500
            return render_reply(500, [])
        expected = client_authenticate(cfg.box_id, cfg.client_id, cfg.qel_key,
                                       conn.server_challenge)
        entry["expected_client_authenticate"] = expected
        if not hmac.compare_digest(headers.get("Client-Authenticate", ""), expected):
            entry["status"] = 401
            return render_reply(401, [])
        conn.client_ok = True
        conn.client_challenge = headers.get("Challenge", "")
        value = apply_mode(aaa_authenticate(cfg.aaa_key, conn.client_challenge), cfg.aaa_auth)
        entry["status"] = 200
        entry["aaa_authenticate"] = value
        return render_reply(200, [] if value is None else [("AAA-Authenticate", value)])

    def _bind3(self, conn: _Conn, headers: Dict[str, str], entry: dict) -> bytes:
        cfg = self.cfg
        if not conn.client_ok or conn.server_challenge is None:
            entry["status"] = 500
            return render_reply(500, [])
        challenge = conn.server_challenge
        user = None
        for login in cfg.users:
            if hmac.compare_digest(headers.get("Login-ID", ""),
                                   login_id(cfg.qel_key, login, challenge)):
                user = login
        if user is None:
            entry["status"] = 404
            return render_reply(404, [])
        reconnect = headers.get("Reconnect") == "true"
        password = cfg.users[user]
        expected = user_authenticate(cfg.qel_key, user, password, challenge, reconnect)
        entry["expected_user_authenticate"] = expected
        if not hmac.compare_digest(headers.get("User-Authenticate", ""), expected):
            with self._lock:
                failures = self._failures.get(user.lower(), 0) + 1
                self._failures[user.lower()] = failures
            left = max(0, cfg.max_tries - failures)
            status = 431 if failures <= cfg.max_tries else 436
            entry["status"] = status
            return render_reply(status, [("Remain", "%d/%d" % (left, cfg.max_tries))])
        if cfg.root_key_id is not None and headers.get("RootCA-Key-ID") != cfg.root_key_id:
            entry["status"] = 437
            return render_reply(437, [])

        ticket = cfg.ticket or ("T" + secrets.token_hex(16))
        content = self.render_content(ticket, headers.get("VPN-Protocol", "UDP"))
        key = content_key(cfg.aaa_key, challenge)
        signature = apply_mode(content_signature(key, content), cfg.signature)
        if cfg.body == "not-base64":
            body = b"!!not base64!!\r\n\r\n"
        else:
            enc_key = key if cfg.body == "good" else bytes(32)
            text = base64.b64encode(aes_encrypt(content, enc_key)).decode("ascii")
            body = ("".join(text[i:i + 64] + "\r\n" for i in range(0, len(text), 64))
                    + "\r\n").encode("ascii")
        entry.update({"status": 200, "ticket": ticket, "content": content.decode("utf-8"),
                      "content_key": key.hex(), "signature": signature,
                      "vpn_password": vpn_password(cfg.qel_key, user, password, ticket,
                                                   reconnect)})
        reply_headers = [] if signature is None else [("Connection-Info-Signature", signature)]
        return render_reply(200, reply_headers, body)

    def render_content(self, ticket: str, protocol: str) -> bytes:
        sections = default_content()
        table = {name: dict(entries) for name, entries in sections}
        order = {name: [k for k, _ in entries] for name, entries in sections}
        table["VPN"]["Ticket"] = ticket
        table["VPN"]["Protocol"] = protocol
        for section, key in self.cfg.content_del:
            table.get(section, {}).pop(key, None)
        for section, key, value in self.cfg.content_set:
            if section not in table:
                table[section] = {}
                order[section] = []
            if key not in order[section]:
                order[section].append(key)
            table[section][key] = value
        text = ""
        for section in order:
            text += "[%s]\r\n" % section
            text += "".join("%s=%s\r\n" % (k, table[section][k]) for k in order[section]
                            if k in table[section])
        return text.encode("utf-8")


# ---------------------------------------------------------------------------------------------
# command line


def _section_key(text: str) -> Tuple[str, str]:
    section, sep, key = text.partition("/")
    if not sep or not section or not key:
        raise argparse.ArgumentTypeError("expected SECTION/KEY: %r" % text)
    return section, key


def _section_key_value(text: str) -> Tuple[str, str, str]:
    name, sep, value = text.partition("=")
    if not sep:
        raise argparse.ArgumentTypeError("expected SECTION/KEY=VALUE: %r" % text)
    section, key = _section_key(name)
    return section, key, value


def _status(text: str) -> Tuple[int, int, Optional[str]]:
    parts = text.split(":", 2)
    if len(parts) < 2:
        raise argparse.ArgumentTypeError("expected SESSION:STATUS[:REMAIN]: %r" % text)
    return int(parts[0]), int(parts[1]), (parts[2] if len(parts) > 2 else None)


def _user(text: str) -> Tuple[str, str]:
    return dm.split_arg(text, "LOGIN=PASSWORD")


def _build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(description="Fake connection broker for tests.")
    sub = p.add_subparsers(dest="command", required=True)

    s = sub.add_parser("serve", help="listen and answer until killed")
    s.add_argument("--host", default="127.0.0.1")
    s.add_argument("--also-listen", action="append", default=[], metavar="HOST",
                   help="a further address on the same ports (the alias)")
    s.add_argument("--alias", help="Alias reported in TEST replies")
    s.add_argument("--tcp-port", type=int, default=0)
    s.add_argument("--udp-port", type=int, default=0)
    s.add_argument("--no-udp", action="store_true", help="no UDP socket (the port stays closed)")
    s.add_argument("--rak", help="take the keys from this definition file (with --pc-key)")
    s.add_argument("--pc-key", help="the PC's private key (PEM) that opens --rak")
    s.add_argument("--box-id")
    s.add_argument("--client-id")
    s.add_argument("--qel-key")
    s.add_argument("--aaa-key")
    s.add_argument("--root-key-id")
    s.add_argument("--user", type=_user, action="append", metavar="LOGIN=PASSWORD")
    s.add_argument("--max-tries", type=int, default=5)
    s.add_argument("--nat", choices=NAT_MODES, default="none")
    s.add_argument("--nat-address", default="198.18.0.1")
    s.add_argument("--no-kept-id", action="store_true")
    s.add_argument("--test-status", type=int, default=200)
    s.add_argument("--test-remain")
    s.add_argument("--test-omit", action="append", default=[], metavar="HEADER")
    s.add_argument("--test-port", help="literal Port value in TEST replies")
    s.add_argument("--drop-repeat-port", action="store_true",
                   help="no answer to a TEST from a source port seen before")
    s.add_argument("--silent-alias", action="store_true")
    s.add_argument("--silent", action="store_true", help="never answer")
    s.add_argument("--silent-udp", action="store_true")
    s.add_argument("--silent-tcp", action="store_true")
    s.add_argument("--delay", type=float, default=0.0, help="seconds before each reply")
    s.add_argument("--silent-bind", type=int, action="append", default=[], metavar="SESSION",
                   help="leave that BIND unanswered")
    s.add_argument("--server-challenge", help="fixed server challenge")
    s.add_argument("--ticket", help="fixed ticket")
    s.add_argument("--status", type=_status, action="append", default=[],
                   metavar="SESSION:STATUS[:REMAIN]", help="answer that BIND with this status")
    s.add_argument("--redirect", metavar="SESSION:ADDRESS[:PORT]",
                   help="answer that BIND with 333; PORT left out: no Port header; "
                        "ADDRESS self: this broker")
    s.add_argument("--redirect-times", type=int)
    s.add_argument("--aaa-auth", choices=VALUE_MODES, default="good")
    s.add_argument("--signature", choices=VALUE_MODES, default="good")
    s.add_argument("--body", choices=BODY_MODES, default="good")
    s.add_argument("--set", type=_section_key_value, action="append", default=[],
                   metavar="SECTION/KEY=VALUE", help="connection information value")
    s.add_argument("--del", dest="delete", type=_section_key, action="append", default=[],
                   metavar="SECTION/KEY")
    s.add_argument("--log", help="append every request as a JSON line")

    g = sub.add_parser("golden", help="print every authenticator and key for fixed inputs")
    g.add_argument("--box-id", required=True)
    g.add_argument("--client-id", required=True)
    g.add_argument("--qel-key", required=True)
    g.add_argument("--aaa-key", required=True)
    g.add_argument("--server-challenge", required=True)
    g.add_argument("--client-challenge", required=True)
    g.add_argument("--login", required=True)
    g.add_argument("--password", required=True)
    g.add_argument("--ticket", required=True)
    g.add_argument("--content", default="", help="connection information text (\\r\\n allowed)")
    g.add_argument("--reconnect", action="store_true")
    return p


def config_from_args(args: argparse.Namespace) -> BrokerConfig:
    cfg = BrokerConfig(host=args.host, also_listen=args.also_listen, alias=args.alias,
                       tcp_port=args.tcp_port, udp_port=args.udp_port, udp=not args.no_udp)
    if args.rak:
        if not args.pc_key:
            raise BrokerError("--rak needs --pc-key")
        config_from_rak(cfg, args.rak, args.pc_key)
    for attr in ("box_id", "client_id", "qel_key", "aaa_key", "root_key_id"):
        if getattr(args, attr) is not None:
            setattr(cfg, attr, getattr(args, attr))
    if args.user:
        cfg.users = dict(args.user)
    cfg.max_tries = args.max_tries
    cfg.nat, cfg.nat_address, cfg.kept_id = args.nat, args.nat_address, not args.no_kept_id
    cfg.test_status, cfg.test_remain = args.test_status, args.test_remain
    cfg.test_omit = args.test_omit
    cfg.test_port = args.test_port
    cfg.drop_repeat_port, cfg.silent_alias = args.drop_repeat_port, args.silent_alias
    cfg.silent, cfg.silent_udp, cfg.silent_tcp = args.silent, args.silent_udp, args.silent_tcp
    cfg.silent_bind = args.silent_bind
    cfg.delay, cfg.server_challenge, cfg.ticket = args.delay, args.server_challenge, args.ticket
    cfg.statuses = {session: (status, remain) for session, status, remain in args.status}
    if args.redirect:
        parts = args.redirect.split(":")
        if len(parts) < 2:
            raise BrokerError("--redirect needs SESSION:ADDRESS[:PORT]")
        cfg.redirect_session = int(parts[0])
        cfg.redirect_address = parts[1]
        cfg.redirect_port = parts[2] if len(parts) > 2 else None
    cfg.redirect_times = args.redirect_times
    cfg.aaa_auth, cfg.signature, cfg.body = args.aaa_auth, args.signature, args.body
    cfg.content_set, cfg.content_del = args.set, args.delete
    cfg.log_path = args.log
    return cfg


def main(argv: Optional[List[str]] = None) -> int:
    args = _build_parser().parse_args(argv)
    if args.command == "golden":
        content = args.content.replace("\\r\\n", "\r\n").encode("utf-8")
        print(json.dumps(golden(args.box_id, args.client_id, args.qel_key, args.aaa_key,
                                args.server_challenge, args.client_challenge, args.login,
                                args.password, args.ticket, content, args.reconnect)))
        return 0

    try:
        broker = Broker(config_from_args(args)).start()
    except (BrokerError, OSError) as e:
        print("fake_broker: %s" % e, file=sys.stderr)
        return 2
    # The handler only sets a flag: an Event set from a handler can deadlock on the lock that the
    # interrupted wait holds.
    stop = []
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.append(True))
    print(json.dumps({"host": broker.cfg.host, "tcp_port": broker.tcp_port,
                      "udp_port": broker.udp_port}), flush=True)
    # A test that dies without stopping its broker must not leave it behind.
    parent = os.getppid()
    while not stop:
        if os.getppid() != parent:
            break
        time.sleep(0.2)
    broker.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
