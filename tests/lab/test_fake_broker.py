"""Self-test of the fake broker: its key derivations against the openssl CLI, the TEST replies
for each NAT switch over UDP and TCP, the three BIND exchanges and their wrong variants,
redirects, refusals, silence and the command line."""

import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import fake_broker as fb

HERE = os.path.dirname(os.path.abspath(__file__))
OPENSSL = os.environ.get("TOVRA_OPENSSL", "openssl")

BOX, CLIENT = "TB0000LAB001", "CL0001"
QEL, AAA = "qelkey-0123456789abcdef0123456789abcdef", "aaakey-fedcba9876543210fedcba9876543210"


def openssl_sha256_hex(data: bytes) -> str:
    out = subprocess.run([OPENSSL, "dgst", "-sha256", "-r"], input=data, stdout=subprocess.PIPE,
                         check=True).stdout
    return out.split()[0].decode("ascii")


def openssl_hmac_hex(key: bytes, data: bytes) -> str:
    out = subprocess.run([OPENSSL, "mac", "-digest", "SHA256", "-macopt", "hexkey:" + key.hex(),
                          "HMAC"], input=data, stdout=subprocess.PIPE, check=True).stdout
    return out.strip().decode("ascii").lower()


def request(method: str, headers) -> bytes:
    text = "%s qel-client 2\r\n" % method
    text += "".join("%s:%s\r\n" % (k, v) for k, v in headers)
    return (text + "\r\n").encode("utf-8")


def parse_reply(data: bytes):
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("utf-8").split("\r\n")
    status = int(lines[0].split(" ")[0])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k, v)
    return status, headers, rest


class TcpClient:
    """The client side of the line protocol, for the broker's self-test only."""

    def __init__(self, host: str, port: int, source_port: int = 0, reuse: bool = True) -> None:
        self.sock = socket.socket()
        if reuse:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", source_port))
        self.sock.settimeout(5)
        self.sock.connect((host, port))
        self.buf = b""

    def close(self) -> None:
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def _fill(self) -> None:
        chunk = self.sock.recv(4096)
        if not chunk:
            raise EOFError("closed")
        self.buf += chunk

    def ask(self, method: str, headers, body: bool = False):
        self.sock.sendall(request(method, headers))
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        status, hdrs, _ = parse_reply(head + b"\r\n\r\n")
        payload = b""
        if body and status == 200:
            while b"\r\n\r\n" not in self.buf and not self.buf.startswith(b"\r\n"):
                self._fill()
            if self.buf.startswith(b"\r\n"):
                payload, self.buf = b"", self.buf[2:]
            else:
                payload, _, self.buf = self.buf.partition(b"\r\n\r\n")
        return status, hdrs, payload


def udp_test(host: str, port: int, source_port: int = 0, timeout: float = 2.0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", source_port))
    sock.settimeout(timeout)
    try:
        sock.connect((host, port))
        sock.send(request("TEST", [("Keep-Address", "true")]))
        data = sock.recv(4096)
        return sock.getsockname()[1], parse_reply(data)
    finally:
        sock.close()


def tcp_test(host: str, port: int, source_port: int = 0):
    client = TcpClient(host, port, source_port)
    try:
        local = client.sock.getsockname()[1]
        status, headers, _ = client.ask("TEST", [("Keep-Address", "true")])
        return local, (status, headers, b"")
    finally:
        client.close()


class BrokerCase(unittest.TestCase):
    def broker(self, **fields) -> fb.Broker:
        fields.setdefault("box_id", BOX)
        fields.setdefault("client_id", CLIENT)
        fields.setdefault("qel_key", QEL)
        fields.setdefault("aaa_key", AAA)
        broker = fb.Broker(fb.BrokerConfig(**fields)).start()
        self.addCleanup(broker.stop)
        return broker

    def bind(self, broker: fb.Broker, login="user01", password="Passw0rd!", port=None,
             reconnect=False, client_auth=None, protocol="UDP"):
        """The three BIND exchanges; returns the list of (status, headers, body)."""
        client = TcpClient("127.0.0.1", port or broker.tcp_port)
        self.addCleanup(client.close)
        replies = [client.ask("BIND", [("Box-ID", BOX), ("Client-ID", CLIENT)])]
        if replies[0][0] != 307:
            return replies
        server_challenge = replies[0][1]["Challenge"]
        client_challenge = "ab" * 64
        auth = client_auth or fb.client_authenticate(BOX, CLIENT, QEL, server_challenge)
        replies.append(client.ask("BIND", [("Challenge", client_challenge),
                                           ("Client-Authenticate", auth)]))
        if replies[1][0] != 200:
            return replies
        headers = [("Login-ID", fb.login_id(QEL, login, server_challenge)),
                   ("User-Authenticate",
                    fb.user_authenticate(QEL, login, password, server_challenge, reconnect))]
        if reconnect:
            headers.append(("Reconnect", "true"))
        headers += [("NAT-Type", "None"), ("Src-Port", "40000"), ("VPN-Type", "OpenVPN"),
                    ("VPN-Protocol", protocol)]
        replies.append(client.ask("BIND", headers, body=True))
        self.server_challenge = server_challenge
        self.client_challenge = client_challenge
        return replies


class GoldenValues(unittest.TestCase):
    """The broker's derivations, checked against the openssl CLI for fixed inputs."""

    def test_every_value_matches_openssl(self):
        sc, cc = "5e" * 32, "c1" * 64
        login, password, ticket = "User01", "Passw0rd!", "T-123"
        content = b"[VPN]\r\nTicket=T-123\r\n"
        values = fb.golden(BOX, CLIENT, QEL, AAA, sc, cc, login, password, ticket, content)
        digest = openssl_sha256_hex(password.encode())
        self.assertEqual(values["password_digest"], digest)
        key = openssl_sha256_hex((BOX + CLIENT + QEL).encode())[:32].encode()
        self.assertEqual(values["client_authenticate"], openssl_hmac_hex(key, sc.encode()))
        self.assertEqual(values["aaa_authenticate"], openssl_hmac_hex(AAA.encode(), cc.encode()))
        key = openssl_sha256_hex((QEL + "user01").encode())[:32].encode()
        self.assertEqual(values["login_id"], openssl_hmac_hex(key, sc.encode()))
        key = openssl_sha256_hex((QEL + "user01" + digest).encode())[:16].encode()
        self.assertEqual(values["user_authenticate"], openssl_hmac_hex(key, sc.encode()))
        ckey = openssl_sha256_hex((AAA + sc).encode())
        self.assertEqual(values["content_key"], ckey)
        self.assertEqual(values["content_signature"],
                         openssl_hmac_hex(bytes.fromhex(ckey), content))
        self.assertEqual(values["vpn_password"],
                         openssl_hmac_hex((QEL + "user01" + digest).encode(), ticket.encode()))

    def test_reconnect_leaves_the_login_out(self):
        sc = "77" * 32
        values = fb.golden(BOX, CLIENT, QEL, AAA, sc, "00", "user01", "pw", "T", b"", True)
        digest = openssl_sha256_hex(b"pw")
        key = openssl_sha256_hex((QEL + digest).encode())[:16].encode()
        self.assertEqual(values["user_authenticate"], openssl_hmac_hex(key, sc.encode()))
        self.assertEqual(values["vpn_password"],
                         openssl_hmac_hex((QEL + digest).encode(), b"T"))

    def test_golden_command_prints_the_same(self):
        out = subprocess.run([sys.executable, os.path.join(HERE, "fake_broker.py"), "golden",
                              "--box-id", BOX, "--client-id", CLIENT, "--qel-key", QEL,
                              "--aaa-key", AAA, "--server-challenge", "aa", "--client-challenge",
                              "bb", "--login", "U", "--password", "p", "--ticket", "t",
                              "--content", "[VPN]\\r\\nTicket=t\\r\\n"],
                             stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(json.loads(out), fb.golden(BOX, CLIENT, QEL, AAA, "aa", "bb", "U", "p",
                                                    "t", b"[VPN]\r\nTicket=t\r\n"))

    def test_aes_round_trip_and_padding(self):
        key = bytes(range(32))
        data = b"x" * 16
        enc = fb.aes_encrypt(data, key)
        self.assertEqual(len(enc), 32)  # a full block of padding after 16 bytes
        self.assertEqual(fb.aes_decrypt(enc, key), data)


class TestExchange(BrokerCase):
    def check_modes(self, transport):
        run = udp_test if transport == "UDP" else tcp_test
        for mode in fb.NAT_MODES:
            with self.subTest(mode=mode):
                broker = self.broker(nat=mode, also_listen=["127.0.0.3"])
                port = broker.udp_port if transport == "UDP" else broker.tcp_port
                local, (status, headers, _) = run("127.0.0.1", port)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Alias"], "127.0.0.3")
                first = int(headers["Port"])
                local2, (status2, headers2, _) = run("127.0.0.3", port, local)
                self.assertEqual(status2, 200)
                self.assertEqual(local2, local)
                second = int(headers2["Port"])
                self.assertEqual(headers2["Kept-Address-ID"], "KA%05d" % second)
                if mode == "none":
                    self.assertEqual(headers["Address"], "127.0.0.1")
                    self.assertEqual((first, second), (local, local))
                else:
                    self.assertEqual(headers["Address"], "198.18.0.1")
                if mode == "cone":
                    self.assertEqual((first, second), (local, local))
                if mode == "inflective":
                    self.assertEqual(first, second)
                    self.assertNotEqual(first, local)
                if mode == "symmetric":
                    self.assertEqual(second - first, 2)

    def test_nat_modes_over_udp(self):
        self.check_modes("UDP")

    def test_nat_modes_over_tcp(self):
        self.check_modes("TCP")

    def test_test_switches(self):
        broker = self.broker(kept_id=False, test_omit=["Alias"])
        _, (status, headers, _) = udp_test("127.0.0.1", broker.udp_port)
        self.assertEqual(status, 200)
        self.assertNotIn("Kept-Address-ID", headers)
        self.assertNotIn("Alias", headers)
        broker = self.broker(test_status=503)
        _, (status, _, _) = tcp_test("127.0.0.1", broker.tcp_port)
        self.assertEqual(status, 503)

    def test_repeat_port_dropped_and_silent_udp(self):
        broker = self.broker(drop_repeat_port=True)
        local, (status, _, _) = udp_test("127.0.0.1", broker.udp_port)
        self.assertEqual(status, 200)
        with self.assertRaises(socket.timeout):
            udp_test("127.0.0.1", broker.udp_port, local, timeout=0.5)
        broker = self.broker(silent_udp=True)
        with self.assertRaises(socket.timeout):
            udp_test("127.0.0.1", broker.udp_port, timeout=0.5)
        _, (status, _, _) = tcp_test("127.0.0.1", broker.tcp_port)
        self.assertEqual(status, 200)


class BindExchange(BrokerCase):
    def test_main_path(self):
        broker = self.broker(ticket="TK-1")
        replies = self.bind(broker, login="USER01")
        self.assertEqual([r[0] for r in replies], [307, 200, 200])
        self.assertEqual(replies[1][1]["AAA-Authenticate"],
                         fb.aaa_authenticate(AAA, self.client_challenge))
        key = fb.content_key(AAA, self.server_challenge)
        content = fb.aes_decrypt(base64.b64decode(replies[2][2]), key)
        self.assertEqual(replies[2][1]["Connection-Info-Signature"],
                         openssl_hmac_hex(key, content))
        text = content.decode()
        self.assertIn("Ticket=TK-1\r\n", text)
        self.assertIn("Protocol=UDP\r\n", text)
        self.assertIn("[LAN]\r\nBoxAddress=198.18.1.1/255.255.255.0\r\n", text)
        record = broker.records[-1]
        self.assertEqual(record["session"], 3)
        self.assertEqual(record["vpn_password"],
                         fb.vpn_password(QEL, "user01", "Passw0rd!", "TK-1"))

    def test_content_switches(self):
        broker = self.broker(content_set=[("VPN", "DstPort", "0"),
                                          ("LAN", "ClientAddress", "198.18.1.5"),
                                          ("VPN", "Option", "mssfix 1400")],
                             content_del=[("VPN", "VirtualBoxAddress")])
        replies = self.bind(broker, protocol="TCP")
        key = fb.content_key(AAA, self.server_challenge)
        text = fb.aes_decrypt(base64.b64decode(replies[2][2]), key).decode()
        self.assertIn("DstPort=0\r\n", text)
        self.assertIn("Protocol=TCP\r\n", text)
        self.assertNotIn("VirtualBoxAddress", text)
        self.assertIn("ClientAddress=198.18.1.5\r\n", text)
        self.assertIn("Option=mssfix 1400\r\n", text)

    def test_wrong_values_and_bodies(self):
        for mode in ("wrong", "short", "empty", "missing"):
            with self.subTest(aaa_auth=mode):
                broker = self.broker(aaa_auth=mode)
                replies = self.bind(broker)
                good = fb.aaa_authenticate(AAA, self.client_challenge)
                got = replies[1][1].get("AAA-Authenticate")
                self.assertNotEqual(got, good)
                self.assertEqual(got is None, mode == "missing")
            with self.subTest(signature=mode):
                broker = self.broker(signature=mode)
                replies = self.bind(broker)
                self.assertEqual(replies[2][0], 200)
                self.assertEqual("Connection-Info-Signature" in replies[2][1], mode != "missing")
        broker = self.broker(body="wrong-key")
        replies = self.bind(broker)
        key = fb.content_key(AAA, self.server_challenge)
        plain = fb.aes_decrypt(base64.b64decode(replies[2][2]), bytes(32))
        self.assertIn(b"[VPN]", plain)
        try:
            wrong = fb.aes_decrypt(base64.b64decode(replies[2][2]), key)
        except fb.BrokerError:
            wrong = b""  # the padding check caught it, as it nearly always does
        self.assertNotIn(b"[VPN]", wrong)

    def test_broker_checks_the_client(self):
        broker = self.broker()
        replies = self.bind(broker, client_auth="00" * 32)
        self.assertEqual(replies[-1][0], 401)
        broker = self.broker(max_tries=2)
        statuses = []
        for _ in range(3):
            replies = self.bind(broker, password="wrong")
            statuses.append((replies[-1][0], replies[-1][1].get("Remain")))
        self.assertEqual(statuses, [(431, "1/2"), (431, "0/2"), (436, "0/2")])
        replies = self.bind(broker, login="nobody")
        self.assertEqual(replies[-1][0], 404)
        self.assertEqual(self.bind(broker, reconnect=True)[-1][0], 200)

    def test_statuses_and_redirects(self):
        broker = self.broker(statuses={3: (431, "2/5"), 1: (503, None)})
        replies = self.bind(broker)
        self.assertEqual(replies[0][0], 503)
        broker = self.broker(statuses={3: (432, None)})
        replies = self.bind(broker)
        self.assertEqual((replies[-1][0], replies[-1][1].get("Remain")), (432, None))
        broker = self.broker(statuses={3: (436, "0/5")})
        self.assertEqual(self.bind(broker)[-1][1]["Remain"], "0/5")
        broker = self.broker(redirect_session=1, redirect_address="127.0.0.2",
                             redirect_port="8443", redirect_times=1)
        replies = self.bind(broker)
        self.assertEqual(replies[0][0], 333)
        self.assertEqual((replies[0][1]["Address"], replies[0][1]["Port"]), ("127.0.0.2", "8443"))
        self.assertEqual(self.bind(broker)[0][0], 307)  # only once
        broker = self.broker(redirect_session=1, redirect_address="self")
        replies = self.bind(broker)
        self.assertEqual((replies[0][1]["Address"], replies[0][1]["Port"]),
                         ("127.0.0.1", str(broker.tcp_port)))
        broker = self.broker(redirect_session=2, redirect_address="127.0.0.2")
        replies = self.bind(broker)
        self.assertEqual(replies[-1][0], 333)
        self.assertNotIn("Port", replies[-1][1])

    def test_silent_and_slow(self):
        broker = self.broker(silent=True)
        client = TcpClient("127.0.0.1", broker.tcp_port)
        self.addCleanup(client.close)
        client.sock.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            client.ask("BIND", [("Box-ID", BOX), ("Client-ID", CLIENT)])
        broker = self.broker(silent_bind=[2])
        client = TcpClient("127.0.0.1", broker.tcp_port)
        self.addCleanup(client.close)
        self.assertEqual(client.ask("BIND", [("Box-ID", BOX), ("Client-ID", CLIENT)])[0], 307)
        client.sock.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            client.ask("BIND", [("Challenge", "00"), ("Client-Authenticate", "00")])
        broker = self.broker(delay=0.6)
        start = time.monotonic()
        self.assertEqual(self.bind(broker)[-1][0], 200)
        self.assertGreaterEqual(time.monotonic() - start, 1.7)


class CommandLine(unittest.TestCase):
    def test_serve_prints_ports_and_logs(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "log.jsonl")
            proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_broker.py"),
                                     "serve", "--log", log, "--nat", "cone",
                                     "--set", "LAN/Gateway=198.18.1.253", "--status", "3:431:2/5",
                                     "--redirect", "2:127.0.0.9"],
                                    stdout=subprocess.PIPE, text=True)
            try:
                ports = json.loads(proc.stdout.readline())
                self.assertGreater(ports["tcp_port"], 0)
                self.assertGreater(ports["udp_port"], 0)
                _, (status, headers, _) = udp_test("127.0.0.1", ports["udp_port"])
                self.assertEqual((status, headers["Address"]), (200, "198.18.0.1"))
                with open(log, encoding="utf-8") as f:
                    entry = json.loads(f.readline())
                self.assertEqual(entry["method"], "TEST")
                self.assertEqual(entry["headers"], {"Keep-Address": "true"})
            finally:
                proc.terminate()
                self.assertEqual(proc.wait(10), 0)
                proc.stdout.close()

    def test_keys_from_a_definition(self):
        sys.path.insert(0, HERE)
        import definition_maker as dm
        with tempfile.TemporaryDirectory() as tmp:
            pki = dm.make_pki(os.path.join(tmp, "pki"))
            key = os.path.join(tmp, "pc.key")
            rae = os.path.join(tmp, "pc.rae")
            dm.make_rae(rae, key)
            rak = os.path.join(tmp, "pc.rak")
            dm.make_rak(rae, pki, rak, box_id="TB-X", client_id="CL-X", qel_key="q1", aaa_key="a1")
            cfg = fb.BrokerConfig()
            fb.config_from_rak(cfg, rak, key)
            self.assertEqual((cfg.box_id, cfg.client_id, cfg.qel_key, cfg.aaa_key),
                             ("TB-X", "CL-X", "q1", "a1"))
            self.assertEqual(cfg.root_key_id, dm.ski_text(pki.root_cert))


if __name__ == "__main__":
    unittest.main()
