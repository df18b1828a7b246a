"""Checks of the definition maker against the openssl command line: every file it makes is
taken apart here with openssl directly, not with the maker's own readers."""

import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import definition_maker as dm

HERE = os.path.dirname(os.path.abspath(__file__))
BITS = 1024  # small keys keep the run short; the file layout does not depend on the size


def ossl(*args, input=None):
    return subprocess.run([dm.OPENSSL, *args], input=input, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)


def ossl_ok(*args, input=None):
    proc = ossl(*args, input=input)
    if proc.returncode != 0:
        raise AssertionError("openssl %s: %s" % (" ".join(args), proc.stderr.decode()))
    return proc.stdout


def split_rak(data):
    """version line with its end, wrapped-key Base64, separator, body Base64."""
    nl = data.index(b"\n") + 1
    head, rest = data[:nl], data[nl:]
    for sep in (b".\r\n", b".\n"):
        i = rest.find(sep)
        if i >= 0:
            return head, rest[:i], sep, rest[i + len(sep):]
    return head, rest, b"", b""


def unwrap(wrapped_b64, key_path, tmp):
    """Plain wrapped key, or None when the key does not decrypt it."""
    path = os.path.join(tmp, "wrapped.bin")
    with open(path, "wb") as f:
        f.write(base64.b64decode(wrapped_b64))
    proc = ossl("pkeyutl", "-decrypt", "-inkey", key_path, "-in", path)
    return proc.stdout if proc.returncode == 0 else None


def body_of(body_b64, aes_key):
    return ossl_ok("enc", "-d", "-aes-256-cbc", "-K", aes_key.hex(), "-iv", "00" * 16,
                   input=base64.b64decode(body_b64)).decode("utf-8")


def sections(body):
    """{section: [(key, value), ...]} of a CR LF body, keys in file order."""
    out, current = {}, None
    for line in body.split("\r\n"):
        if line.startswith("[") and line.endswith("]"):
            current = out.setdefault(line[1:-1], [])
        elif "=" in line and current is not None:
            current.append(tuple(line.split("=", 1)))
    return out


def value(secs, section, key):
    return dict(secs.get(section, [])).get(key)


def ski_of(cert_args):
    out = ossl_ok("x509", *cert_args, "-noout", "-ext", "subjectKeyIdentifier").decode()
    return out.strip().splitlines()[-1].strip()


class DefinitionMakerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="dmaker-test-")
        cls.pki = dm.make_pki(os.path.join(cls.tmp, "pki"), bits=BITS)
        cls.pc_key = os.path.join(cls.tmp, "pc.key")
        cls.rae = dm.make_rae(os.path.join(cls.tmp, "pc.rae"), cls.pc_key, bits=BITS)
        cls.other_key = os.path.join(cls.tmp, "other.key")
        cls.other_rae = dm.make_rae(os.path.join(cls.tmp, "other.rae"), cls.other_key, bits=BITS)
        cls.pc_pub = ossl_ok("pkey", "-in", cls.pc_key, "-pubout")
        cls.other_pub = ossl_ok("pkey", "-in", cls.other_key, "-pubout")
        cls.root_ski = ski_of(["-in", cls.pki.root_cert])
        cls.ca_pub = ossl_ok("x509", "-in", cls.pki.ca_cert(), "-pubkey", "-noout")
        cls.ca_pub_path = os.path.join(cls.tmp, "ca.pub")
        with open(cls.ca_pub_path, "wb") as f:
            f.write(cls.ca_pub)
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def make(self, key_path=None, **fields):
        """Makes a .rak and opens it with openssl: (made, file bytes, parts, sections or None)."""
        type(self).count += 1
        out = os.path.join(self.tmp, "d%d.rak" % self.count)
        made = dm.make_rak(self.rae.path, self.pki, out, **fields)
        with open(out, "rb") as f:
            data = f.read()
        head, wrapped, sep, body_b64 = split_rak(data)
        plain = unwrap(wrapped, key_path or self.pc_key, self.tmp)
        secs = None
        if plain is not None and sep:
            secs = sections(body_of(body_b64, made.aes_key))
        return made, data, (head, wrapped, sep, body_b64), secs, plain

    def verifies(self, data, sign_hex):
        sig = os.path.join(self.tmp, "sig.bin")
        with open(sig, "wb") as f:
            f.write(bytes.fromhex(sign_hex))
        proc = ossl("dgst", "-sha256", "-verify", self.ca_pub_path, "-signature", sig,
                    input=data.encode("utf-8"))
        return proc.returncode == 0

    def section_verifies(self, secs, section, keys):
        data = "".join(value(secs, section, k) or "" for k in keys)
        return self.verifies(data, value(secs, section, "Sign"))

    KEY_SIGNED = ["BoxID", "ClientID", "QELKey", "AAAKey", "PasswordType", "IPsec+L2TPPSK",
                  "CreatedTime"]
    AAA_SIGNED = ["Port", "UDPTestPort", "Address", "Address2"]

    def all_signs(self, secs):
        res = {"Customer": self.section_verifies(secs, "Customer", ["CompanyName", "SiteName"]),
               "AAA": self.section_verifies(secs, "AAA", self.AAA_SIGNED),
               "Key": self.section_verifies(secs, "Key", self.KEY_SIGNED)}
        if value(secs, "Extension", "Sign") is not None:
            res["Extension"] = self.section_verifies(secs, "Extension", ["BoxDomain"])
        return res

    def cert_pub(self, hex_der):
        return ossl_ok("x509", "-inform", "DER", "-pubkey", "-noout", input=bytes.fromhex(hex_der))

    def verify_ca(self, hex_der, root):
        path = os.path.join(self.tmp, "ca-under-test.pem")
        with open(path, "wb") as f:
            f.write(ossl_ok("x509", "-inform", "DER", input=bytes.fromhex(hex_der)))
        proc = ossl("verify", "-CAfile", root, path)
        return proc.returncode, (proc.stdout + proc.stderr).decode()

    # ------------------------------------------------------------------------------------------

    def test_rae_file(self):
        with open(self.rae.path, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"TRE2 1\n"))
        self.assertTrue(data.endswith(b"\n"))
        lines = data[7:].split(b"\n")[:-1]
        self.assertTrue(all(len(l) == 64 for l in lines[:-1]) and 0 < len(lines[-1]) <= 64)
        text = base64.b64decode(data[7:]).decode("ascii")
        self.assertEqual(text.split("\r\n")[:8], [
            "[Meta]", "Charset=utf8", "[Client]", "VPNType=OpenVPN", "STUN=on",
            "OSVersion=" + dm.DEFAULT_OS_VERSION, "[Cert]", "Format=DER"])
        m = re.fullmatch(r"(?s).*\r\nCertSigningRequest=([0-9a-f]+)\r\n", text)
        self.assertIsNotNone(m)
        csr = bytes.fromhex(m.group(1))
        shown = ossl_ok("req", "-inform", "DER", "-noout", "-text", "-verify", input=csr).decode()
        self.assertIn("Version: 1 (0x0)", shown)
        self.assertIn('Subject: O = "Brenmoor Co., Ltd.", OU = tovra, CN = qel-client', shown)
        self.assertIn("sha1WithRSAEncryption", shown)
        self.assertEqual(ossl_ok("asn1parse", "-inform", "DER", input=csr).count(b"UTF8STRING"), 3)
        self.assertEqual(ossl_ok("req", "-inform", "DER", "-pubkey", "-noout", input=csr),
                         self.pc_pub)
        self.assertEqual(dm.read_rae(self.rae.path).csr_der, csr)

    def test_read_rae_refuses_other_files(self):
        for content in (b"TRE1 1\nAAAA\n", b"", b"TRE2 1\n" + base64.b64encode(b"[Cert]\r\n")):
            with self.subTest(content=content):
                path = os.path.join(self.tmp, "bad.rae")
                with open(path, "wb") as f:
                    f.write(content)
                with self.assertRaises(dm.MakerError):
                    dm.read_rae(path)

    def test_pki(self):
        root, folder = self.pki.root_cert, self.pki.root_folder
        self.assertEqual(ossl("verify", "-CAfile", root, root).returncode, 0)
        self.assertRegex(self.root_ski, r"^([0-9A-F]{2}:){19}[0-9A-F]{2}$")
        self.assertEqual(os.listdir(folder), ["root.pem"])
        with open(root, "rb") as a, open(os.path.join(folder, "root.pem"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        ca_text = ossl_ok("x509", "-in", self.pki.ca_cert(), "-noout", "-text").decode()
        self.assertRegex(ca_text, r"Basic Constraints: critical\s+CA:TRUE")
        self.assertIn("X509v3 Subject Key Identifier", ca_text)
        self.assertIn("X509v3 Authority Key Identifier", ca_text)
        # CA variants against the root alone: verify error numbers as the engine will see them.
        for variant, root_cert, expect in (("normal", root, None),
                                           ("expired", root, "error 10 "),
                                           ("not-yet-valid", root, "error 9 "),
                                           ("foreign", root, "error 20 "),
                                           ("foreign", self.pki.other_root_cert, None)):
            with self.subTest(variant=variant, root=root_cert):
                proc = ossl("verify", "-CAfile", root_cert, self.pki.ca_cert(variant))
                out = (proc.stdout + proc.stderr).decode()
                if expect is None:
                    self.assertEqual(proc.returncode, 0, out)
                else:
                    self.assertNotEqual(proc.returncode, 0)
                    self.assertIn(expect, out)
        self.assertNotEqual(ski_of(["-in", self.pki.other_root_cert]), self.root_ski)

    def test_pki_folder_contents(self):
        d = os.path.join(self.tmp, "pki-other")
        folder = os.path.join(self.tmp, "roots-other")
        pki = dm.make_pki(d, bits=BITS, root_folder=folder, install="other", validity="expired")
        self.assertEqual(os.listdir(folder), ["other-root.pem"])
        self.assertEqual(dm.load_pki(d).default_ca, "expired")
        self.assertNotEqual(ski_of(["-in", os.path.join(folder, "other-root.pem")]),
                            ski_of(["-in", pki.root_cert]))
        d2 = os.path.join(self.tmp, "pki-none")
        pki2 = dm.make_pki(d2, bits=BITS, install="none")
        self.assertEqual(os.listdir(pki2.root_folder), [])

    def test_good_files(self):
        cases = [
            {},
            {"box_id": "BOX-42", "client_id": "C-7", "company_name": "Firma", "site_name": "Ost",
             "port": "6000", "udp_test_port": "6001", "address": "198.18.0.1",
             "address2": "198.18.0.2", "qel_key": "q", "aaa_key": "a", "psk": "pre-shared",
             "created_time": "2016/05/03 14:02:11", "box_domain": "box.example.test"},
        ]
        for fields in cases:
            with self.subTest(fields=fields):
                made, data, (head, wrapped, sep, body_b64), secs, plain = self.make(**fields)
                self.assertEqual(head, b"TRK2 1\r\n")
                self.assertEqual(sep, b".\r\n")
                self.assertTrue(wrapped.endswith(b"\n"))
                for part in (wrapped, body_b64):
                    lines = part.split(b"\n")[:-1]
                    self.assertTrue(all(len(l) == 64 for l in lines[:-1]))
                    self.assertLessEqual(len(lines[-1]), 64)
                self.assertEqual(plain, made.aes_key)
                self.assertEqual(len(plain), 32)
                body = body_of(body_b64, made.aes_key)
                self.assertEqual(body, made.body_text)
                self.assertTrue(body.endswith("\r\n"))
                self.assertNotIn("\n", body.replace("\r\n", ""))
                self.assertEqual(list(secs), ["RootCert", "Cert", "Customer", "AAA", "Key"]
                                 + (["Extension"] if "box_domain" in fields else []))
                self.assertEqual(value(secs, "RootCert", "KeyID"), self.root_ski)
                ca_hex = value(secs, "Cert", "CACert")
                self.assertEqual(ca_hex, ossl_ok("x509", "-in", self.pki.ca_cert(),
                                                 "-outform", "DER").hex())
                client_hex = value(secs, "Cert", "ClientCert")
                self.assertEqual(self.cert_pub(client_hex), self.pc_pub)
                client = os.path.join(self.tmp, "client.der")
                with open(client, "wb") as f:
                    f.write(bytes.fromhex(client_hex))
                client_pem = os.path.join(self.tmp, "client.pem")
                ossl_ok("x509", "-inform", "DER", "-in", client, "-out", client_pem)
                ossl_ok("verify", "-CAfile", self.pki.root_cert, "-untrusted",
                        self.pki.ca_cert(), client_pem)
                expect = {"box_id": ("Key", "BoxID"), "client_id": ("Key", "ClientID"),
                          "company_name": ("Customer", "CompanyName"), "psk": ("Key", "IPsec+L2TPPSK"),
                          "address2": ("AAA", "Address2"), "created_time": ("Key", "CreatedTime"),
                          "box_domain": ("Extension", "BoxDomain"), "port": ("AAA", "Port")}
                for name, (sec, key) in expect.items():
                    if name in fields:
                        self.assertEqual(value(secs, sec, key), fields[name])
                self.assertEqual(value(secs, "Key", "PasswordType"), "SHA256")
                self.assertEqual(set(self.all_signs(secs).values()), {True})
                self.assertEqual([k for k, _ in secs["AAA"]], self.AAA_SIGNED + ["Sign"])
                # The maker's own readers agree with openssl.
                opened = dm.read_rak(made.path, self.pc_key)
                self.assertEqual(opened.body_text, body)
                self.assertEqual(set(v for v in dm.check_signs(body, self.pki.ca_cert()).values()
                                     if v is not None), {True})

    def test_defects(self):
        other_ski = ski_of(["-in", self.pki.other_root_cert])
        psk_fields = {"psk": "k", "sign_fields": {"key": ["BoxID", "ClientID", "QELKey", "AAAKey",
                                                          "PasswordType", "CreatedTime"]}}

        def signs_except(section):
            def check(made, data, parts, secs, plain):
                res = self.all_signs(secs)
                self.assertFalse(res.pop(section))
                self.assertEqual(set(res.values()), {True})
                self.assertFalse(dm.check_signs(made.body_text, self.pki.ca_cert())[section])
            return check

        def ca_error(code):
            def check(made, data, parts, secs, plain):
                rc, out = self.verify_ca(value(secs, "Cert", "CACert"), self.pki.root_cert)
                self.assertNotEqual(rc, 0)
                self.assertIn("error %d " % code, out)
                self.assertEqual(set(self.all_signs(secs).values()), {True})
            return check

        def first_line(expected):
            return lambda made, data, parts, secs, plain: self.assertEqual(parts[0], expected)

        cases = [
            ("wrong pc, both", {"wrong_pc": "both", "other_rae": self.other_rae.path},
             lambda made, data, parts, secs, plain: (
                 self.assertNotEqual(plain, made.aes_key),
                 self.assertEqual(unwrap(parts[1], self.other_key, self.tmp), made.aes_key),
                 self.assertEqual(self.cert_pub(sections(body_of(parts[3], made.aes_key))
                                                ["Cert"][1][1]), self.other_pub))),
            ("wrong pc, cert only", {"wrong_pc": "cert", "other_rae": self.other_rae.path},
             lambda made, data, parts, secs, plain: (
                 self.assertEqual(plain, made.aes_key),
                 self.assertEqual(self.cert_pub(value(secs, "Cert", "ClientCert")), self.other_pub))),
            ("wrong pc, throwaway key for the wrap", {"wrong_pc": "wrap"},
             lambda made, data, parts, secs, plain: (
                 self.assertNotEqual(plain, made.aes_key),
                 self.assertEqual(self.cert_pub(sections(body_of(parts[3], made.aes_key))
                                                ["Cert"][1][1]), self.pc_pub))),
            ("tamper customer", {"tamper": ["customer"]}, signs_except("Customer")),
            ("tamper aaa", {"tamper": ["aaa"]}, signs_except("AAA")),
            ("tamper key", {"tamper": ["key"]}, signs_except("Key")),
            ("tamper extension", {"tamper": ["extension"], "box_domain": "b.test"},
             signs_except("Extension")),
            ("psk not covered by the key sign", psk_fields, signs_except("Key")),
            ("keyid of the other root", {"keyid_from": "other-root"},
             lambda made, data, parts, secs, plain: (
                 self.assertEqual(value(secs, "RootCert", "KeyID"), other_ski),
                 self.assertNotEqual(other_ski, self.root_ski),
                 self.assertEqual(self.verify_ca(value(secs, "Cert", "CACert"),
                                                 self.pki.root_cert)[0], 0))),
            ("literal keyid", {"key_id": self.root_ski.lower()},
             lambda made, data, parts, secs, plain:
                 self.assertEqual(value(secs, "RootCert", "KeyID"), self.root_ski.lower())),
            ("expired CA", {"ca": "expired"}, ca_error(10)),
            ("not yet valid CA", {"ca": "not-yet-valid"}, ca_error(9)),
            ("CA of the other root", {"ca": "foreign"},
             lambda made, data, parts, secs, plain: (
                 self.assertEqual(value(secs, "RootCert", "KeyID"), other_ski),
                 self.assertEqual(self.verify_ca(value(secs, "Cert", "CACert"),
                                                 self.pki.other_root_cert)[0], 0),
                 self.assertNotEqual(self.verify_ca(value(secs, "Cert", "CACert"),
                                                    self.pki.root_cert)[0], 0))),
            ("omit Key/BoxID", {"omit": ["Key/BoxID"]},
             lambda made, data, parts, secs, plain: (
                 self.assertIsNone(value(secs, "Key", "BoxID")),
                 self.assertIsNotNone(value(secs, "Key", "Sign")),
                 self.assertIsNotNone(value(secs, "Key", "ClientID")))),
            ("omit AAA", {"omit": ["AAA"]},
             lambda made, data, parts, secs, plain: (
                 self.assertNotIn("AAA", secs), self.assertIn("Key", secs))),
            ("version TRK2 2", {"version_line": "TRK2 2"}, first_line(b"TRK2 2\r\n")),
            ("version TRK 1", {"version_line": "TRK 1"}, first_line(b"TRK 1\r\n")),
            ("version XYZ", {"version_line": "XYZ"}, first_line(b"XYZ\r\n")),
            ("LF line ends", {"version_eol": "\n", "separator": ".\n"},
             lambda made, data, parts, secs, plain: (
                 self.assertEqual(parts[0], b"TRK2 1\n"), self.assertEqual(parts[2], b".\n"),
                 self.assertNotIn(b"\r", data), self.assertEqual(plain, made.aes_key))),
            ("no separator", {"separator": None},
             lambda made, data, parts, secs, plain: (
                 self.assertNotIn(b".\n", data), self.assertNotIn(b".\r\n", data),
                 self.assertNotIn(b".", data))),
            ("16-byte wrapped key", {"wrap_length": 16},
             lambda made, data, parts, secs, plain: (
                 self.assertEqual(plain, made.aes_key[:16]),
                 self.assertIn("[Key]", body_of(parts[3], made.aes_key)))),
            ("signed Address3", {"aaa_extra": {"Address3": "127.0.0.3"}},
             lambda made, data, parts, secs, plain: (
                 self.assertTrue(self.section_verifies(secs, "AAA",
                                                       self.AAA_SIGNED + ["Address3"])),
                 self.assertTrue(dm.check_signs(made.body_text, self.pki.ca_cert())["AAA"]))),
            ("unsigned Address3", {"extra_lines": {"AAA": ["Address3=127.0.0.3"]}},
             lambda made, data, parts, secs, plain: (
                 self.assertEqual(value(secs, "AAA", "Address3"), "127.0.0.3"),
                 self.assertTrue(self.section_verifies(secs, "AAA", self.AAA_SIGNED)),
                 self.assertFalse(dm.check_signs(made.body_text, self.pki.ca_cert())["AAA"]))),
            ("extension without sign", {"box_domain": "b.test", "extension_sign": False},
             lambda made, data, parts, secs, plain: (
                 self.assertEqual(secs["Extension"], [("BoxDomain", "b.test")]))),
            ("extension sign over nothing", {"extension": True},
             lambda made, data, parts, secs, plain: (
                 self.assertEqual([k for k, _ in secs["Extension"]], ["Sign"]),
                 self.assertTrue(self.verifies("", value(secs, "Extension", "Sign"))))),
        ]
        for name, fields, check in cases:
            with self.subTest(name):
                made, data, parts, secs, plain = self.make(**fields)
                check(made, data, parts, secs, plain)

    def test_bad_switches_are_refused(self):
        for fields in ({"tamper": ["cert"]}, {"tamper": ["extension"]}, {"wrong_pc": "neither"},
                       {"ca": "stale"}, {"keyid_from": "nowhere"}, {"no_such_field": 1}):
            with self.subTest(fields=fields):
                with self.assertRaises((dm.MakerError, TypeError)):
                    dm.make_rak(self.rae.path, self.pki, os.path.join(self.tmp, "x.rak"), **fields)

    def test_command_line(self):
        tool = os.path.join(HERE, "definition_maker.py")
        out = os.path.join(self.tmp, "cli.rak")
        proc = subprocess.run([sys.executable, tool, "make", self.rae.path, self.pki.dir, out,
                               "--box-id", "CLI-BOX", "--tamper", "key", "--lf-separator",
                               "--aaa-extra", "Port2=9000", "--omit", "Customer/SiteName"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        with open(out, "rb") as f:
            head, wrapped, sep, body_b64 = split_rak(f.read())
        self.assertEqual(sep, b".\n")
        self.assertTrue(head.endswith(b"\r\n"))
        proc = subprocess.run([sys.executable, tool, "open", out, self.pc_key, "--ca-cert",
                               self.pki.ca_cert()], stdout=subprocess.PIPE, check=False)
        self.assertEqual(proc.returncode, 0)
        text = proc.stdout.decode()
        self.assertIn("BoxID=CLI-BOX\r\n", text)
        self.assertIn("Port2=9000\r\n", text)
        self.assertNotIn("SiteName=", text)
        self.assertIn('"Key": false', text)
        self.assertIn('"AAA": true', text)
        proc = subprocess.run([sys.executable, tool, "make", self.pki.root_cert, self.pki.dir,
                               out], stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"not a PC environment key file", proc.stderr)


if __name__ == "__main__":
    unittest.main()
