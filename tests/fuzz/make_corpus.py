#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/) and the keys and
certificates they need (data/), from the lab's own peers: the fake broker, the fake
tovra-box and the definition maker. Run it again after a change of those peers; the
keys are made anew each time, so seeds and data always belong together.

Input parts are separated by the marker line of FuzzSupport.h."""

import base64
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import types

HERE = os.path.dirname(os.path.abspath(__file__))
LAB = os.path.join(HERE, "..", "lab")
sys.path.insert(0, LAB)
import definition_maker as dm  # noqa: E402
import fake_box  # noqa: E402
import fake_broker  # noqa: E402

MARKER = b"\n--8<--\n"
CORPUS = os.path.join(HERE, "corpus")
DATA = os.path.join(HERE, "data")


def join(*parts):
    return MARKER.join(p if isinstance(p, bytes) else p.encode("utf-8") for p in parts)


def reply(status, headers=(), body=None, text=None):
    out = "%d %s\r\n" % (status, text or fake_broker.STATUS_TEXTS.get(status, "Status"))
    out += "".join("%s: %s\r\n" % (k, v) for k, v in headers)
    out += "\r\n"
    data = out.encode("latin-1")
    if body is not None:
        data += body
    return data


def head(status, headers=()):
    return reply(status, headers)[:-2]


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def main():
    # Seeds are written over by name; other files (regression inputs) stay.
    shutil.rmtree(DATA, ignore_errors=True)
    os.makedirs(os.path.join(DATA, "root"))
    tmp = tempfile.mkdtemp(prefix="tovra-fuzz-corpus-")
    try:
        pki = dm.make_pki(os.path.join(tmp, "pki"))
        shutil.copyfile(os.path.join(pki.root_folder, "root.pem"), os.path.join(DATA, "root", "root.pem"))
        shutil.copyfile(pki.ca_cert(), os.path.join(DATA, "ca_cert.pem"))
        pc_key = os.path.join(DATA, "pc_key.pem")
        rae = os.path.join(tmp, "pc.rae")
        # A small PC key keeps the loader's unwrapping fast.
        dm.make_rae(rae, pc_key, bits=1024)
        seeds(tmp, pki, rae, pc_key)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def seeds(tmp, pki, rae, pc_key):
    # -- definition files
    variants = {
        "plain": {},
        "psk_extension": {"psk": "lab-psk", "box_domain": "lab.example", "extension": True},
        "aaa_extra": {"aaa_extra": {"Address3": "198.18.0.12", "Port2": "9443"}},
        "tampered_key": {"tamper": ["Key"]},
        "no_aaa": {"omit": ["AAA"]},
    }
    for name, fields in variants.items():
        out = os.path.join(tmp, name + ".rak")
        made = dm.make_rak(rae, pki, out, **fields)
        write("fuzz_profile_loader", name, made.body_text.encode("utf-8"))
        if name == "plain":
            write("fuzz_profile_loader", "plain_with_update", join(made.body_text, "update"))
            with open(out, "rb") as f:
                raw = f.read()
            write("fuzz_profile_loader", "raw_file", b"RAW\n" + raw.partition(b"\n")[2])
            write("fuzz_util", "definition", join("2016-05-03 14:02:11 +0900", made.body_text))
            write("fuzz_ini", "definition", made.body_text)

    # -- the tovra-box
    cfg = fake_box.BoxConfig(challenge="0f1e2d3c4b5a69788796a5b4c3d2e1f0")
    login = reply(307, [("Password-Type", "SHA256"), ("Challenge", cfg.challenge)])
    write("fuzz_box_login", "ok", login)
    write("fuzz_box_login", "sha1", reply(307, [("Password-Type", "SHA1"), ("Challenge", "abc")]))
    write("fuzz_box_login", "refused", reply(431, text="Authentication Failed"))
    write("fuzz_box_login", "no_challenge", reply(307, [("Password-Type", "SHA256")]))
    write("fuzz_proto_reply", "login", b"\x00" + login)

    write("fuzz_box_who", "ok", join(head(200), fake_box.who_text(cfg)))
    write("fuzz_box_who", "refused", reply(406))
    write("fuzz_box_who", "raw", reply(200, body=fake_box.b64_body(fake_box.who_text(cfg).encode()) + b"\r\n"))
    write("fuzz_proto_reply", "who", b"\x01" + reply(200, body=fake_box.b64_body(b"[Box]\r\nBoxID=1\r\n") + b"\r\n"))

    entries = [{"ClientID": "CL0001", "HostName": "office-pc", "CreatedTime": "2016-05-03 14:02:11 +0900",
                "LastLoginTime": "None"},
               {"ClientID": "CL0002", "HostName": "home%20pc", "CreatedTime": "2016/05/04",
                "LastLoginTime": "2016-06-01 08:00:00 +0900"}]
    cfg.list_entries = entries
    write("fuzz_box_list", "two", join(login, head(200), fake_box.list_text(cfg)))
    cfg.list_entries = entries[:1]
    write("fuzz_box_list", "one", join(login, head(200), fake_box.list_text(cfg)))
    write("fuzz_box_list", "refused", join(login, reply(432)))

    lastlog_head = head(200, [("Expiry-Day", "2030-03-31"), ("Last-Login-Time", "2016-05-03 14:02:11 +0900"),
                              ("Last-Login-Host-Name", "office-pc+01")])
    cfg.message = [("Type", "warning"), ("Title", "Notice"), ("Paragraph", "line one"),
                   ("Paragraph2", "line two"), ("URL", "https://lab.example/")]
    text = fake_box.lastlog_text(cfg, pki.ca_key)
    write("fuzz_lastlog", "message", join(login, lastlog_head, text))
    write("fuzz_util", "lastlog", join("2030-03-31", text))
    write("fuzz_ini", "lastlog", text)
    cfg.message = None
    cfg.reconnect_term = "60"
    cfg.session = ("0123456789abcdef", "2030-03-31 00:00:00 +0900")
    write("fuzz_lastlog", "reconnect", join(login, lastlog_head, fake_box.lastlog_text(cfg, pki.ca_key)))
    cfg.tamper = {"AAA"}
    write("fuzz_lastlog", "tampered", join(login, lastlog_head, fake_box.lastlog_text(cfg, pki.ca_key)))
    write("fuzz_lastlog", "refused", join(login, reply(500)))

    # -- the broker
    ok_test = reply(200, [("Address", "198.18.0.1"), ("Port", "40000"), ("Alias", "198.18.0.5"),
                          ("Kept-Address-ID", "KA40000")])
    write("fuzz_aaa_test", "ok", ok_test)
    write("fuzz_aaa_test", "no_kept", reply(200, [("Address", "198.18.0.9"), ("Port", "1"), ("Alias", "a")]))
    write("fuzz_aaa_test", "locked", reply(431, [("Remain", "0/5")]))
    write("fuzz_proto_reply", "test", b"\x00" + ok_test)
    challenge = "9f" * 32
    session1 = reply(307, [("Challenge", challenge)])
    session2 = reply(200, [("AAA-Authenticate", "00" * 32)])
    broker = types.SimpleNamespace(cfg=fake_broker.BrokerConfig())
    content = fake_broker.Broker.render_content(broker, "T0123456789abcdef", "UDP")
    write("fuzz_aaa_bind", "ok", join(session1, session2, head(200), content))
    static = content + b"[LAN]\r\nClientAddress=198.18.1.20\r\nDNSAddress=198.18.1.1\r\n" \
        b"[VPN]\r\nOption=tun-mtu 1400\r\nOption2=mssfix\r\n"
    write("fuzz_aaa_bind", "static", join(session1, session2, head(200), static))
    write("fuzz_aaa_bind", "redirect",
          join(reply(333, [("Address", "198.18.0.20"), ("Port", "8443")]), reply(436, [("Remain", "0/5")])))
    write("fuzz_util", "content", join("2016/05/03", content))
    write("fuzz_proto_reply", "bind3", b"\x01" + reply(200, [("Connection-Info-Signature", "ab")],
                                                        b"QUJD\r\n\r\n"))

    # -- stored files
    summary = ("[Summary0]\r\nBoxId=TB0000LAB001\r\nCompanyName=Lab Customer Co.\r\nSiteName=Lab Office\r\n"
               "CreateTime=2016-05-03 14:02:11 +0900\r\nKeyType=None\r\nPreviousUser=user01\r\n"
               "CountOfAuthFailure=2\r\n[Summary1]\r\nBoxId=TB0000LAB002\r\nCompanyName=Other\r\n"
               "SiteName=Site\r\nCreateTime=2017/01/02 03:04:05\r\nKeyType=None\r\n")
    write("fuzz_profile_list", "two", summary)
    write("fuzz_profile_list", "empty", b"")
    write("fuzz_update_info", "full", "[AAA]\r\nAddress0=198.18.0.10\r\nPort0=8443\r\nUdpPort0=8444\r\n"
          "Address1=198.18.0.11\r\nPort1=8443\r\nUdpPort1=8444\r\n")
    write("fuzz_update_info", "cut", "[AAA]\r\nAddress0=198.18.0.10\r\nPort0=84")
    key_pem = subprocess.run(["openssl", "genrsa", "1024"], check=True, capture_output=True).stdout
    value = base64.encodebytes(key_pem).decode("ascii").rstrip("\n")
    write("fuzz_envkey", "value", "VALUE\n" + value)
    write("fuzz_envkey", "bad_sign", "[Key]\r\nValue=%s\r\nSign=00\r\n" % value)

    # -- text parsers
    for date in ("2016-05-03 14:02:11 +0900", "2016-05-03", "2016/05/03 14:02:11", "2016/5/3"):
        write("fuzz_util", date.replace("/", "_").replace(" ", "_").replace(":", ""), date)
    write("fuzz_ini", "quotes", "[S]\r\n ; c=1\r\nk = \"v\" \r\nK2='x'\r\n[t]\r\na=b\nc\r\n" + MARKER.decode() + "S\nk2")
    write("fuzz_ini", "settings", "[tovra-access]\nStoreKey=0123456789abcdef0123456789abcdef\nBoxHostName=box.lab\n")
    write("fuzz_encode", "base64", "QUJDRA==\r\nQUI=\n-end")
    write("fuzz_encode", "url", "a+b%20c%7e")
    write("fuzz_encode", "hex", "00ff7A")
    with open(os.path.join(HERE, "..", "base", "data", "traceroute", "three_hops.sh")) as f:
        lines = [l.split('"')[1] for l in f if l.startswith("echo")]
    write("fuzz_traceroute", "three_hops", "\n".join(lines) + "\n")
    write("fuzz_traceroute", "stars", " 1  * * *\n 2  198.18.1.1 (198.18.1.1)  1.0 ms\n 3  host (198.18.2.1) 2 ms\n")
    write("fuzz_ovpn_output", "completed",
          "2026-12-14 10:00:00 OpenVPN 2.6.3 x86_64-pc-linux-gnu\n"
          "2026-12-14 10:00:01 TUN/TAP device tun0 opened\n"
          "2026-12-14 10:00:02 Initialization Sequence Completed\n")
    write("fuzz_ovpn_output", "auth_failed", "AUTH: Received control message: AUTH_FAILED\r\nlast piece")
    write("fuzz_ovpn_output", "busy", "Cannot ioctl TUNSETIFF tun0: Device or resource busy (errno=16)\n")

    # -- the launcher's exec record (layout of VpnCmdProxyRecords.h, from offset 36 of the request)
    def text(value, size):
        raw = value.encode()
        return raw + b"\0" * (size - len(raw))

    def exec_record(options="--tun-mtu 1400 --mssfix", local_port=-1, netmask="", local=""):
        return (struct.pack("<iii", 1, 3, 0) + text("T0123", 128) + text("0" * 64, 128) + text("@", 260)
                + text("198.18.0.10", 65) + b"\0" * 3 + struct.pack("<iii", 1194, local_port, 2)
                + text("198.18.1.254", 65) + text(netmask, 65) + text("198.18.1.1", 65) + text("", 65)
                + text(local, 65) + text("198.18.3.0", 65) + text("255.255.255.0", 65) + text("", 65)
                + text("", 65) + text(options, 1024) + b"\0" * 3)

    write("fuzz_launcher_request", "ok", exec_record())
    write("fuzz_launcher_request", "static", exec_record(netmask="255.255.255.0", local="198.18.1.20",
                                                         local_port=40000))
    write("fuzz_launcher_request", "bad_option", exec_record(options="--up /bin/sh"))


if __name__ == "__main__":
    main()
