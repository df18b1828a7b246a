"""Checks of the fake tovra-box over raw sockets; derivations and signatures are checked with
the openssl command line, not with the fake box's own helpers."""

import base64
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

import definition_maker as dm
import fake_box as fb

HERE = os.path.dirname(os.path.abspath(__file__))
BITS = 1024


def ossl(*args, input=None):
    return subprocess.run([dm.OPENSSL, *args], input=input, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)


class Conn:
    """One client connection speaking the line protocol."""

    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=60)  # the box signs with the openssl CLI: slow on a busy machine
        self.file = self.sock.makefile("rb")

    def close(self):
        self.file.close()
        self.sock.close()

    def send(self, method, headers=(), body=None):
        out = "%s qel-client 2\r\n" % method
        out += "".join("%s:%s\r\n" % h for h in headers)
        if body is not None:
            out += "\r\n" + body
        out += "\r\n"
        self.sock.sendall(out.encode("latin-1"))

    def recv(self, body_expected):
        status_line = self.file.readline()
        if not status_line:
            return None
        code, _, text = status_line.decode().rstrip("\r\n").partition(" ")
        headers = {}
        while True:
            line = self.file.readline().decode("latin-1")
            if line.strip("\r\n ") == "":
                break
            name, _, value = line.rstrip("\r\n").partition(":")
            headers[name] = value.strip()
        body = b""
        if body_expected and code == "200":
            while True:
                line = self.file.readline()
                body += line
                if not line or line.startswith(b"\r\n"):
                    break
        return int(code), text, headers, body

    def login(self, method, user="user01"):
        self.send(method, [("User-ID", user)])
        return self.recv(False)


def golden(password, challenge):
    """The login values with the openssl command line."""
    k = ossl("dgst", "-sha256", "-r", input=password.encode()).stdout.decode().split()[0]
    mac = ossl("dgst", "-sha256", "-hmac", k, "-r", input=challenge.encode()).stdout.decode().split()[0]
    key = ossl("dgst", "-sha256", "-r", input=(k + challenge).encode()).stdout.decode().split()[0]
    return mac, bytes.fromhex(key)


def decrypt(body, key):
    proc = ossl("enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv", "00" * 16,
                input=base64.b64decode(body))
    return proc.stdout.decode() if proc.returncode == 0 else None


def ini(text, section, key):
    return dm.ini_get(text, section, key)


class FakeBoxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="fakebox-test-")
        cls.pki = dm.make_pki(os.path.join(cls.tmp, "pki"), bits=BITS)
        cls.rae = dm.make_rae(os.path.join(cls.tmp, "pc.rae"), os.path.join(cls.tmp, "pc.key"), bits=BITS)
        cls.ca_pub = os.path.join(cls.tmp, "ca.pub")
        with open(cls.ca_pub, "wb") as f:
            f.write(dm.cert_public_key_pem(cls.pki.ca_cert()))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def box(self, **fields):
        cfg = fb.BoxConfig(pki=self.pki.dir, **fields)
        box = fb.FakeBox(cfg)
        box.start()
        self.addCleanup(box.stop)
        return box

    def conn(self, box):
        c = Conn(box.port)
        self.addCleanup(c.close)
        return c

    def verify(self, data, sign_hex):
        sig = os.path.join(self.tmp, "sig")
        with open(sig, "wb") as f:
            f.write(bytes.fromhex(sign_hex))
        return ossl("dgst", "-sha256", "-verify", self.ca_pub, "-signature", sig,
                    input=data.encode()).returncode == 0

    def authorised(self, box, method, password="pass01"):
        c = self.conn(box)
        status, _, headers, _ = c.login(method)
        self.assertEqual(status, 307)
        auth, key = golden(password, headers["Challenge"])
        return c, auth, key

    def test_login_values_match_openssl(self):
        # A fixed known answer as well, so both sides cannot drift together.
        self.assertEqual(fb.login_values("pass01", "0123456789abcdef"), golden("pass01", "0123456789abcdef"))
        box = self.box(challenge="fixed-challenge")
        c = self.conn(box)
        status, text, headers, _ = c.login("LIST")
        self.assertEqual((status, headers["Password-Type"], headers["Challenge"]),
                         (307, "SHA256", "fixed-challenge"))
        auth, key = golden("pass01", "fixed-challenge")
        self.assertEqual(box.log[-1]["expected_authenticate"], auth)
        self.assertEqual(box.log[-1]["session_key"], key.hex())

    def test_who(self):
        box = self.box(company_name="ACME", site_name="HQ", box_id="TB42")
        c = self.conn(box)
        c.send("WHO", [("Charset", "utf8")])
        status, _, _, body = c.recv(True)
        self.assertEqual(status, 200)
        self.assertTrue(body.endswith(b"\n\r\n"))
        text = base64.b64decode(body).decode()
        self.assertEqual((ini(text, "Customer", "CompanyName"), ini(text, "Customer", "SiteName"),
                          ini(text, "Box", "BoxID")), ("ACME", "HQ", "TB42"))
        box2 = self.box(who_omit={"SiteName"})
        c2 = self.conn(box2)
        c2.send("WHO")
        text = base64.b64decode(c2.recv(True)[3]).decode()
        self.assertIsNone(ini(text, "Customer", "SiteName"))

    def test_list_encrypted_under_session_key(self):
        entries = [{"ClientID": "C1", "HostName": "pc1", "CreatedTime": "2016/05/03 14:02:11",
                    "LastLoginTime": "None"}]
        box = self.box(list_entries=entries)
        c, auth, key = self.authorised(box, "LIST")
        c.send("LIST", [("User-Authenticate", auth), ("Charset", "utf8")])
        status, _, _, body = c.recv(True)
        self.assertEqual(status, 200)
        text = decrypt(body, key)
        self.assertEqual(ini(text, "Client01", "ClientID"), "C1")
        self.assertEqual(ini(text, "Client01", "LastLoginTime"), "None")

    def test_list_wrong_key_does_not_decrypt(self):
        box = self.box(wrong_key={"LIST"})
        c, auth, key = self.authorised(box, "LIST")
        c.send("LIST", [("User-Authenticate", auth)])
        status, _, _, body = c.recv(True)
        self.assertEqual(status, 200)
        self.assertIsNone(decrypt(body, key))

    def test_wrong_authenticator_is_refused(self):
        box = self.box()
        c, auth, _ = self.authorised(box, "DELETE", password="not-the-password")
        c.send("DELETE", [("User-Authenticate", auth), ("Client-ID", "C1")])
        self.assertEqual(c.recv(False)[0], 431)
        # An answer for another method's login does not count either.
        c2, auth2, _ = self.authorised(box, "LIST")
        c2.send("DELETE", [("User-Authenticate", auth2), ("Client-ID", "C1")])
        self.assertEqual(c2.recv(False)[0], 431)

    def test_statuses(self):
        box = self.box(login_status={"PUBLISH": 432}, status={"DELETE": 434, "WHO": 500},
                       status_text="text as it stands %s")
        c = self.conn(box)
        self.assertEqual(c.login("PUBLISH")[:2], (432, "text as it stands %s"))
        c2, auth, _ = self.authorised(box, "DELETE")
        c2.send("DELETE", [("User-Authenticate", auth), ("Client-ID", "C1")])
        self.assertEqual(c2.recv(False)[0], 434)
        c3 = self.conn(box)
        c3.send("WHO")
        self.assertEqual(c3.recv(True)[0], 500)

    def test_login_header_switches(self):
        box = self.box(password_type="sha256", send_challenge=False)
        status, _, headers, _ = self.conn(box).login("LIST")
        self.assertEqual((status, headers.get("Password-Type"), headers.get("Challenge")), (307, "sha256", None))

    def test_silent(self):
        box = self.box(silent={"LOGIN"})
        c = self.conn(box)
        c.sock.settimeout(1.5)
        c.send("LIST", [("User-ID", "user01")])
        with self.assertRaises(socket.timeout):
            c.file.readline()

    def test_close(self):
        box = self.box(close={"LIST"})
        c, auth, _ = self.authorised(box, "LIST")
        c.send("LIST", [("User-Authenticate", auth)])
        self.assertIsNone(c.recv(True))

    def test_publish_makes_a_definition_for_the_posted_key(self):
        save = os.path.join(self.tmp, "saved")
        os.makedirs(save, exist_ok=True)
        box = self.box(rak_fields={"client_id": "CL-PUB"}, save_dir=save)
        with open(self.rae.path, "rb") as f:
            posted = f.read().decode("ascii")
        c, auth, _ = self.authorised(box, "PUBLISH")
        c.send("PUBLISH", [("User-Authenticate", auth), ("Charset", "utf8"), ("Host-Name", "my+pc")], posted)
        status, _, _, body = c.recv(True)
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b"TRK2 1\r\n"))
        self.assertTrue(body.endswith(b"\r\n"))
        with open(os.path.join(save, "published-1.rak"), "rb") as f:
            saved = f.read()
        self.assertEqual(body, saved + b"\r\n")
        opened = dm.read_rak(os.path.join(save, "published-1.rak"), self.rae.key_path)
        self.assertEqual(ini(opened.body_text, "Key", "ClientID"), "CL-PUB")
        self.assertEqual(box.log[-1]["body"], posted)

    def lastlog(self, box):
        c, auth, key = self.authorised(box, "LASTLOG")
        c.send("LASTLOG", [("User-Authenticate", auth), ("Client-ID", "C1"), ("Charset", "utf8"),
                           ("Host-Name", "pc"), ("User-Agent", "x")])
        status, _, headers, body = c.recv(True)
        self.assertEqual(status, 200)
        return headers, decrypt(body, key)

    def test_lastlog_sections_verify_with_the_ca(self):
        box = self.box(reconnect_term="10", session=("sk", "2030-01-01"),
                       message=[("Type", "warning"), ("Title", "t"), ("Paragraph", "p")])
        headers, text = self.lastlog(box)
        self.assertEqual(headers["Expiry-Day"], "2030-03-31")
        self.assertEqual(urllib.parse.unquote_plus(headers["Last-Login-Host-Name"]), "office-pc 01")
        signed = {"Customer": ["CompanyName", "SiteName"],
                  "SecurityPolicy": ["VpnConnectionConfirmInterval", "MaxVpnConnectionTerm",
                                     "AutoReconnectTermSinceDisconnection"],
                  "Session": ["SessionKey", "SessionKeyExpiration"],
                  "AAA": ["Port", "UDPTestPort", "Address", "Address2"]}
        for section, keys in signed.items():
            data = "".join(ini(text, section, k) for k in keys)
            self.assertTrue(self.verify(data, ini(text, section, "Sign")), section)
        self.assertEqual(ini(text, "Message", "Type"), "warning")

    def test_lastlog_tamper_omit_and_joiner(self):
        box = self.box(tamper={"AAA"}, omit={"Customer/SiteName", "Message"},
                       sign_joiner={"SecurityPolicy": " "}, expiry_day=None)
        headers, text = self.lastlog(box)
        self.assertNotIn("Expiry-Day", headers)
        self.assertIsNone(ini(text, "Customer", "SiteName"))
        data = "".join(ini(text, "AAA", k) for k in ("Port", "UDPTestPort", "Address", "Address2"))
        self.assertFalse(self.verify(data, ini(text, "AAA", "Sign")))
        policy = ini(text, "SecurityPolicy", "VpnConnectionConfirmInterval") + \
            ini(text, "SecurityPolicy", "MaxVpnConnectionTerm")
        self.assertFalse(self.verify(policy, ini(text, "SecurityPolicy", "Sign")))

    def test_command_line_prints_port_and_serves(self):
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_box.py"), "--company", "CLI Co."],
                                stdout=subprocess.PIPE)
        try:
            port = int(proc.stdout.readline())
            c = Conn(port)
            c.send("WHO")
            text = base64.b64decode(c.recv(True)[3]).decode()
            c.close()
            self.assertEqual(ini(text, "Customer", "CompanyName"), "CLI Co.")
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
