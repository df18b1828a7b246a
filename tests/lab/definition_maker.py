#!/usr/bin/env python3
"""Definition maker: plays the box's part of turning a PC environment key file (.rae) into a
signed connection definition file (.rak, version 2), good or deliberately damaged, for tests.

Python standard library and the openssl command line only (set TOVRA_OPENSSL to use another
openssl binary).

Command line (see -h of each subcommand):
  rae  OUT.rae --key KEY.pem [--bits N]          throwaway PC key (made when missing) and its .rae
  ca   PKI_DIR [--validity V] [--install WHICH]  root CA, customer CA, root certificate folder
  make RAE PKI_DIR OUT.rak [options]             a definition file, with field and defect switches
  open RAK KEY.pem [--ca-cert PEM]               decrypt a definition file and print its body

Python API:
  make_key(path, bits)                    RSA private key (PEM)
  make_rae(rae_path, key_path, ...)       -> Rae        write a .rae for the key
  read_rae(rae_path)                      -> Rae        decode a .rae (CSR DER, request text)
  make_pki(pki_dir, validity=..., ...)    -> Pki        root + customer CA + root folder
  load_pki(pki_dir)                       -> Pki
  make_rak(rae_path, pki_dir, out_path, **fields) -> MadeRak   (fields: see RakOptions)
  read_rak(rak_path, key_path)            -> OpenedRak  unwrap and decrypt a .rak
  check_signs(body_text, ca_cert)         -> {section: True/False/None}
  ini_get(text, section, key)             value as the engine's INI reader returns it, or None
  ski_text(cert)                          Subject Key Identifier as "AB:CD:..."
"""

import argparse
import base64
import dataclasses
import datetime
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
from typing import Dict, Iterable, List, Optional, Sequence, Tuple, Union

OPENSSL = os.environ.get("TOVRA_OPENSSL", "openssl")

RAE_MAGIC = b"TRE2 1\n"
PC_SUBJECT = (("O", "Brenmoor Co., Ltd."), ("OU", "tovra"), ("CN", "qel-client"))
DEFAULT_OS_VERSION = "Linux 6.1.0/x64"

CA_VARIANTS = ("normal", "expired", "not-yet-valid", "foreign")
WRONG_PC_MODES = ("both", "wrap", "cert")
SIGNED_SECTIONS = ("Customer", "AAA", "Key", "Extension")

ROOT_SUBJECT = "/O=Lab Root Authority/CN=Lab Root CA"
OTHER_ROOT_SUBJECT = "/O=Lab Other Authority/CN=Lab Other Root CA"
CA_SUBJECT = "/O=Lab Customer Co./CN=Lab Customer CA"

_ROOT_EXT = """basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
"""
_CA_EXT = """basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
"""
_CLIENT_EXT = """basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
"""


class MakerError(Exception):
    """An openssl call failed or an input file is not what it should be."""


# ---------------------------------------------------------------------------------------------
# openssl, encodings, INI


def openssl(*args: str, input: Optional[bytes] = None) -> bytes:
    """Runs the openssl CLI; returns its standard output, raises MakerError on failure."""
    proc = subprocess.run([OPENSSL, *args], input=input, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)
    if proc.returncode != 0:
        raise MakerError("openssl %s failed: %s"
                         % (args[0], proc.stderr.decode("utf-8", "replace").strip()))
    return proc.stdout


def b64_lines(data: bytes) -> str:
    """Base64 in lines of 64 characters, each ending in LF (the last one too)."""
    text = base64.b64encode(data).decode("ascii")
    return "".join(text[i:i + 64] + "\n" for i in range(0, len(text), 64))


def ini_value(raw: str) -> str:
    """A value as the engine's INI reader returns it: trimmed, one pair of quotes removed."""
    value = raw.strip(" \t")
    if len(value) >= 2 and value[0] in "\"'" and value[-1] == value[0]:
        value = value[1:-1]
    return value


def ini_get(text: str, section: str, key: str) -> Optional[str]:
    """First value of section/key (both case-insensitive) in CR LF separated INI text."""
    in_section = False
    for line in text.split("\r\n"):
        line = line.strip(" \t")
        if not line:
            continue
        if line.startswith("[") and line.endswith("]"):
            in_section = line[1:-1].lower() == section.lower()
            continue
        if not in_section or "=" not in line:
            continue
        name, value = line.split("=", 1)
        name = name.strip(" \t")
        if name and not name.startswith(";") and name.lower() == key.lower():
            return ini_value(value)
    return None


def _render_ini(sections: Sequence[Tuple[str, Sequence[Union[str, Tuple[str, str]]]]],
                eol: str = "\r\n") -> str:
    lines = []
    for name, entries in sections:
        lines.append("[%s]" % name)
        for entry in entries:
            lines.append(entry if isinstance(entry, str) else "%s=%s" % entry)
    return "".join(line + eol for line in lines)


def _write(path: str, data: bytes, mode: int = 0o644) -> None:
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def _asn1_time(when: datetime.datetime) -> str:
    return when.strftime("%Y%m%d%H%M%SZ")


def _now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


# ---------------------------------------------------------------------------------------------
# keys, certificate requests, .rae


def make_key(path: str, bits: int = 2048) -> str:
    """Writes a new RSA private key (PKCS#8 PEM, mode 0600) to path."""
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits, "-out", path)
    os.chmod(path, 0o600)
    return path


def make_csr(key_path: str, subject: Sequence[Tuple[str, str]] = PC_SUBJECT,
             digest: str = "sha1") -> bytes:
    """DER PKCS#10 request for the key; subject entries in the given order, as UTF-8."""
    with tempfile.TemporaryDirectory(prefix="dmaker-") as tmp:
        cnf = os.path.join(tmp, "req.cnf")
        text = ("[req]\ndistinguished_name = dn\nprompt = no\nutf8 = yes\n"
                "string_mask = utf8only\n[dn]\n")
        text += "".join("%d.%s = %s\n" % (i, name, value) for i, (name, value) in enumerate(subject))
        _write(cnf, text.encode("utf-8"))
        return openssl("req", "-new", "-key", key_path, "-config", cnf, "-" + digest,
                       "-outform", "DER")


def csr_public_key_pem(csr_der: bytes) -> bytes:
    return openssl("req", "-inform", "DER", "-pubkey", "-noout", input=csr_der)


def key_public_key_pem(key_path: str) -> bytes:
    return openssl("pkey", "-in", key_path, "-pubout")


def cert_public_key_pem(cert: Union[str, bytes]) -> bytes:
    """Public key of a certificate given as a PEM file path or as DER bytes."""
    if isinstance(cert, bytes):
        return openssl("x509", "-inform", "DER", "-pubkey", "-noout", input=cert)
    return openssl("x509", "-in", cert, "-pubkey", "-noout")


@dataclasses.dataclass
class Rae:
    path: str
    request_text: str           # the decoded INI text (CR LF line ends)
    csr_der: bytes
    key_path: Optional[str] = None

    def public_key_pem(self) -> bytes:
        return csr_public_key_pem(self.csr_der)


def rae_request_text(csr_der: bytes, charset: str = "utf8",
                     os_version: str = DEFAULT_OS_VERSION) -> str:
    lines = ["[Meta]", "Charset=" + charset, "[Client]", "VPNType=OpenVPN", "STUN=on",
             "OSVersion=" + os_version, "[Cert]", "Format=DER",
             "CertSigningRequest=" + csr_der.hex()]
    return "".join(line + "\r\n" for line in lines)


def make_rae(rae_path: str, key_path: str, *, bits: int = 2048, charset: str = "utf8",
             os_version: str = DEFAULT_OS_VERSION) -> Rae:
    """Writes a PC environment key file for key_path (an RSA key made first when missing)."""
    if not os.path.exists(key_path):
        make_key(key_path, bits)
    csr = make_csr(key_path)
    text = rae_request_text(csr, charset, os_version)
    _write(rae_path, RAE_MAGIC + b64_lines(text.encode("utf-8")).encode("ascii"))
    return Rae(rae_path, text, csr, key_path)


def read_rae(rae_path: str) -> Rae:
    with open(rae_path, "rb") as f:
        data = f.read()
    head, sep, rest = data.partition(b"\n")
    if not sep or head.rstrip(b"\r") != RAE_MAGIC.rstrip(b"\n"):
        raise MakerError("%s: not a PC environment key file (first line %r)" % (rae_path, head[:32]))
    try:
        text = base64.b64decode(rest).decode("utf-8", "surrogateescape")
    except ValueError as e:
        raise MakerError("%s: bad Base64: %s" % (rae_path, e)) from e
    fmt = ini_get(text, "Cert", "Format")
    hex_csr = ini_get(text, "Cert", "CertSigningRequest")
    if fmt is None or fmt.upper() != "DER" or not hex_csr:
        raise MakerError("%s: no [Cert] Format=DER / CertSigningRequest" % rae_path)
    try:
        csr = bytes.fromhex(hex_csr)
    except ValueError as e:
        raise MakerError("%s: CertSigningRequest is not hex" % rae_path) from e
    return Rae(rae_path, text, csr)


# ---------------------------------------------------------------------------------------------
# PKI


def _issue(csr: bytes, out_pem: str, issuer_key: str, issuer_cert: Optional[str], ext: str,
           start: datetime.datetime, end: datetime.datetime,
           subject: Optional[str] = None) -> None:
    """Signs the DER request with `openssl ca` (which takes explicit start and end dates);
    issuer_cert None means self-signed."""
    with tempfile.TemporaryDirectory(prefix="dmaker-ca-") as tmp:
        _write(os.path.join(tmp, "index.txt"), b"")
        # Random positive serial so that certificates of one run never collide.
        _write(os.path.join(tmp, "serial"), ("%016X\n" % (secrets.randbits(62) | 1 << 60)).encode())
        _write(os.path.join(tmp, "req.der"), csr)
        cnf = os.path.join(tmp, "ca.cnf")
        _write(cnf, ("[ca]\ndefault_ca = lab\n[lab]\n"
                     "database = {t}/index.txt\nnew_certs_dir = {t}\nserial = {t}/serial\n"
                     "default_md = sha256\npolicy = pol\nunique_subject = no\nemail_in_dn = no\n"
                     "preserve = yes\ncopy_extensions = none\nx509_extensions = ext\n"
                     "[pol]\norganizationName = optional\norganizationalUnitName = optional\n"
                     "commonName = supplied\n[ext]\n{e}").format(t=tmp, e=ext).encode("utf-8"))
        args = ["ca", "-batch", "-config", cnf, "-in", os.path.join(tmp, "req.der"),
                "-inform", "DER", "-out", out_pem, "-notext", "-keyfile", issuer_key,
                "-startdate", _asn1_time(start), "-enddate", _asn1_time(end)]
        args += ["-selfsign"] if issuer_cert is None else ["-cert", issuer_cert]
        if subject:
            args += ["-subj", subject]
        openssl(*args)


def _ca_csr(key_path: str, subject: str) -> bytes:
    with tempfile.TemporaryDirectory(prefix="dmaker-") as tmp:
        cnf = os.path.join(tmp, "req.cnf")
        _write(cnf, b"[req]\ndistinguished_name = dn\n[dn]\n")
        return openssl("req", "-new", "-key", key_path, "-subj", subject, "-config", cnf,
                       "-outform", "DER")


def cert_der(pem_path: str) -> bytes:
    """DER of the first certificate in a PEM file (decoded here: openssl x509 is slow to start)."""
    with open(pem_path, "rb") as f:
        pem = f.read()
    begin, end = b"-----BEGIN CERTIFICATE-----", b"-----END CERTIFICATE-----"
    start = pem.find(begin)
    stop = pem.find(end, start)
    if start < 0 or stop < 0:
        raise MakerError("%s: no PEM certificate" % pem_path)
    return base64.b64decode(pem[start + len(begin):stop])


def ski_text(cert: Union[str, bytes]) -> str:
    """Subject Key Identifier in OpenSSL's text form (upper-case hex pairs with colons)."""
    if isinstance(cert, bytes):
        out = openssl("x509", "-inform", "DER", "-noout", "-ext", "subjectKeyIdentifier", input=cert)
    else:
        out = openssl("x509", "-in", cert, "-noout", "-ext", "subjectKeyIdentifier")
    lines = [l.strip() for l in out.decode("ascii").splitlines() if l.strip()]
    if len(lines) < 2:
        raise MakerError("certificate has no Subject Key Identifier")
    return lines[-1]


@dataclasses.dataclass
class Pki:
    """Files of one lab PKI. dir holds root.{key,pem}, other-root.{key,pem} (a second root that
    is not installed unless asked), ca.key and ca-<variant>.pem (customer CA certificates, all
    for ca.key), pki.json; root_folder is the folder of root certificates for the engine."""
    dir: str
    root_folder: str
    default_ca: str = "normal"
    bits: int = 2048
    _cache: Dict[Tuple[str, str], Union[str, bytes]] = dataclasses.field(
        default_factory=dict, repr=False, compare=False)

    def cached(self, what: str, cert_path: str) -> Union[str, bytes]:
        """DER ("der") or key identifier text ("ski") of one of this PKI's certificates."""
        if (what, cert_path) not in self._cache:
            self._cache[(what, cert_path)] = (cert_der(cert_path) if what == "der"
                                              else ski_text(cert_path))
        return self._cache[(what, cert_path)]

    def path(self, name: str) -> str:
        return os.path.join(self.dir, name)

    @property
    def root_key(self) -> str:
        return self.path("root.key")

    @property
    def root_cert(self) -> str:
        return self.path("root.pem")

    @property
    def ca_key(self) -> str:
        return self.path("ca.key")

    @property
    def other_root_key(self) -> str:
        self._ensure_other_root()
        return self.path("other-root.key")

    @property
    def other_root_cert(self) -> str:
        self._ensure_other_root()
        return self.path("other-root.pem")

    def _ensure_other_root(self) -> None:
        if not os.path.exists(self.path("other-root.pem")):
            _make_root(self.path("other-root.key"), self.path("other-root.pem"),
                       OTHER_ROOT_SUBJECT, self.bits)

    def ca_cert(self, variant: Optional[str] = None) -> str:
        """PEM path of the customer CA certificate of that variant, made on first use:
        normal; expired (notAfter yesterday); not-yet-valid (notBefore tomorrow);
        foreign (valid, but issued by the other root)."""
        variant = variant or self.default_ca
        if variant not in CA_VARIANTS:
            raise MakerError("unknown CA variant %r (one of %s)" % (variant, ", ".join(CA_VARIANTS)))
        path = self.path("ca-%s.pem" % variant)
        if not os.path.exists(path):
            now = _now()
            start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=3650)
            if variant == "expired":
                start, end = now - datetime.timedelta(days=730), now - datetime.timedelta(days=1)
            elif variant == "not-yet-valid":
                start = now + datetime.timedelta(days=1)
            if variant == "foreign":
                issuer_key, issuer_cert = self.other_root_key, self.other_root_cert
            else:
                issuer_key, issuer_cert = self.root_key, self.root_cert
            tmp = path + ".tmp%d" % os.getpid()
            _issue(_ca_csr(self.ca_key, CA_SUBJECT), tmp, issuer_key, issuer_cert, _CA_EXT,
                   start, end)
            os.replace(tmp, path)
        return path

    def ca_issuer_cert(self, variant: Optional[str] = None) -> str:
        return self.other_root_cert if (variant or self.default_ca) == "foreign" else self.root_cert

    def save(self) -> None:
        _write(self.path("pki.json"), json.dumps(
            {"root_folder": self.root_folder, "default_ca": self.default_ca, "bits": self.bits},
            indent=1).encode("utf-8"))


def _make_root(key_path: str, cert_path: str, subject: str, bits: int) -> None:
    make_key(key_path, bits)
    now = _now()
    _issue(_ca_csr(key_path, subject), cert_path, key_path, None, _ROOT_EXT,
           now - datetime.timedelta(days=2), now + datetime.timedelta(days=7300))


def make_pki(pki_dir: str, *, validity: str = "normal", bits: int = 2048,
             root_folder: Optional[str] = None, install: str = "root") -> Pki:
    """Makes a new root CA and customer CA in pki_dir (replacing what was there).

    validity: the default customer CA variant (see Pki.ca_cert).
    root_folder: the engine's root certificate folder (default pki_dir/rootcerts).
    install: which roots go into the folder: "root" (root.pem), "other" (only
    other-root.pem), "both", "none" (the folder stays empty)."""
    if install not in ("root", "other", "both", "none"):
        raise MakerError("install must be root, other, both or none")
    pki_dir = os.path.abspath(pki_dir)
    os.makedirs(pki_dir, exist_ok=True)
    for name in os.listdir(pki_dir):
        if name.startswith(("root.", "other-root.", "ca.", "ca-")):
            os.remove(os.path.join(pki_dir, name))
    folder = os.path.abspath(root_folder) if root_folder else os.path.join(pki_dir, "rootcerts")
    pki = Pki(pki_dir, folder, validity, bits)
    if validity not in CA_VARIANTS:
        raise MakerError("unknown CA variant %r" % validity)
    _make_root(pki.root_key, pki.root_cert, ROOT_SUBJECT, bits)
    make_key(pki.ca_key, bits)
    pki.ca_cert(validity)
    os.makedirs(folder, exist_ok=True)
    if install in ("root", "both"):
        shutil.copyfile(pki.root_cert, os.path.join(folder, "root.pem"))
    if install in ("other", "both"):
        shutil.copyfile(pki.other_root_cert, os.path.join(folder, "other-root.pem"))
    pki.save()
    return pki


def load_pki(pki_dir: Union[str, Pki]) -> Pki:
    if isinstance(pki_dir, Pki):
        return pki_dir
    pki_dir = os.path.abspath(pki_dir)
    try:
        with open(os.path.join(pki_dir, "pki.json"), "rb") as f:
            meta = json.load(f)
    except OSError as e:
        raise MakerError("%s: no PKI here (run the ca subcommand first)" % pki_dir) from e
    return Pki(pki_dir, meta["root_folder"], meta["default_ca"], meta["bits"])


# ---------------------------------------------------------------------------------------------
# .rak


@dataclasses.dataclass
class RakOptions:
    """Fields and switches of make_rak. Values are written as given; signatures cover them as
    the engine's INI reader returns them (trimmed, one pair of quotes removed)."""
    # [Customer]
    company_name: str = "Lab Customer Co."
    site_name: str = "Lab Office"
    # [AAA]
    port: str = "8443"
    udp_test_port: str = "8444"
    address: str = "127.0.0.1"
    address2: str = "127.0.0.2"
    aaa_extra: Dict[str, str] = dataclasses.field(default_factory=dict)  # e.g. {"Address3": ..}, signed
    # [Key]
    box_id: str = "TB0000LAB001"
    client_id: str = "CL0001"
    qel_key: str = "qelkey-0123456789abcdef0123456789abcdef"
    aaa_key: str = "aaakey-fedcba9876543210fedcba9876543210"
    password_type: str = "SHA256"
    psk: Optional[str] = None                     # [Key] IPsec+L2TPPSK when given
    created_time: str = "2016-05-03 14:02:11 +0900"
    # [Extension]: written when box_domain is given or extension is True
    box_domain: Optional[str] = None
    extension: Optional[bool] = None
    extension_sign: bool = True
    # certificates and key identifier
    ca: Optional[str] = None                      # CA variant; default: the PKI's
    key_id: Optional[str] = None                  # literal [RootCert] KeyID
    keyid_from: Optional[str] = None              # "root" / "other-root"; default: the CA's issuer
    # defects
    wrong_pc: Optional[str] = None                # "both", "wrap" or "cert" (True = "both")
    other_rae: Optional[str] = None               # the other PC's .rae; default a throwaway key
    tamper: Iterable[str] = ()                    # sections whose Sign gets one digit changed
    omit: Iterable[str] = ()                      # "Section" or "Section/Key", removed after signing
    sign_fields: Dict[str, List[str]] = dataclasses.field(default_factory=dict)  # section -> keys
    extra_lines: Dict[str, List[str]] = dataclasses.field(default_factory=dict)  # unsigned raw lines
    version_line: str = "TRK2 1"
    version_eol: str = "\r\n"
    separator: Optional[str] = ".\r\n"            # None or "" = no separator at all
    wrap_length: int = 32                         # bytes of the body key that get wrapped
    body_eol: str = "\r\n"
    encoding: str = "utf-8"
    aes_key: Optional[bytes] = None               # default: 32 random bytes


@dataclasses.dataclass
class MadeRak:
    path: str
    body_text: str
    aes_key: bytes
    wrapped_plain: bytes          # what was RSA-encrypted (aes_key unless wrap_length differs)
    key_id: str
    ca_variant: str
    ca_cert_der: bytes
    client_cert_der: bytes
    options: RakOptions

    def get(self, section: str, key: str) -> Optional[str]:
        return ini_get(self.body_text, section, key)


def _aaa_signed_keys(entries: Sequence[Tuple[str, str]]) -> List[str]:
    """Port, Port2.., UDPTestPort, UDPTestPort2.., Address, Address2, Address3.., each run
    stopping at its first missing key."""
    present = {k.lower() for k, _ in entries}
    keys = []
    for base in ("Port", "UDPTestPort", "Address"):
        if base.lower() not in present:
            continue
        keys.append(base)
        n = 2
        while ("%s%d" % (base, n)).lower() in present:
            keys.append("%s%d" % (base, n))
            n += 1
    return keys


def _lookup(entries: Sequence[Tuple[str, str]], key: str) -> Optional[str]:
    for k, v in entries:
        if k.lower() == key.lower():
            return v
    return None


def _sign_data(entries: Sequence[Tuple[str, str]], keys: Sequence[str], encoding: str) -> bytes:
    values = [_lookup(entries, k) for k in keys]
    return "".join(ini_value(v) for v in values if v is not None).encode(encoding)


def _sign_hex(data: bytes, key_path: str) -> str:
    return openssl("dgst", "-sha256", "-sign", key_path, input=data).hex()


def _names(items: Union[str, Iterable[str]]) -> List[str]:
    return [items] if isinstance(items, str) else list(items)


def _flip_hex(text: str) -> str:
    return text[:-1] + ("1" if text[-1] == "0" else "0")


def _section_name(name: str) -> str:
    for s in ("RootCert", "Cert") + SIGNED_SECTIONS:
        if s.lower() == name.lower():
            return s
    return name


def aes_encrypt(data: bytes, key: bytes) -> bytes:
    return openssl("enc", "-aes-256-cbc", "-K", key.hex(), "-iv", "00" * 16, input=data)


def aes_decrypt(data: bytes, key: bytes) -> bytes:
    return openssl("enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv", "00" * 16, input=data)


def rsa_wrap(data: bytes, public_key_pem: bytes) -> bytes:
    with tempfile.TemporaryDirectory(prefix="dmaker-") as tmp:
        pub = os.path.join(tmp, "pub.pem")
        _write(pub, public_key_pem)
        return openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", pub,
                       "-pkeyopt", "rsa_padding_mode:pkcs1", input=data)


def _other_pc_csr(opts: RakOptions, bits: int) -> bytes:
    if opts.other_rae:
        return read_rae(opts.other_rae).csr_der
    with tempfile.TemporaryDirectory(prefix="dmaker-") as tmp:
        key = make_key(os.path.join(tmp, "other-pc.key"), bits)
        return make_csr(key)


def make_rak(rae_path: str, pki_dir: Union[str, Pki], out_path: str, **fields) -> MadeRak:
    """Writes a connection definition file (version 2) for the PC of rae_path, signed by the
    PKI's customer CA. fields: the names of RakOptions."""
    opts = RakOptions(**fields)
    pki = load_pki(pki_dir)
    rae = read_rae(rae_path)
    encoding = opts.encoding

    wrong_pc = "both" if opts.wrong_pc is True else (opts.wrong_pc or None)
    if wrong_pc is not None and wrong_pc not in WRONG_PC_MODES:
        raise MakerError("wrong_pc must be one of %s" % ", ".join(WRONG_PC_MODES))
    other_csr = _other_pc_csr(opts, pki.bits) if wrong_pc else None
    wrap_csr = other_csr if wrong_pc in ("both", "wrap") else rae.csr_der
    cert_csr = other_csr if wrong_pc in ("both", "cert") else rae.csr_der

    variant = opts.ca or pki.default_ca
    ca_pem = pki.ca_cert(variant)
    ca_der = pki.cached("der", ca_pem)
    with tempfile.TemporaryDirectory(prefix="dmaker-") as tmp:
        client_pem = os.path.join(tmp, "client.pem")
        now = _now()
        _issue(cert_csr, client_pem, pki.ca_key, ca_pem, _CLIENT_EXT,
               now - datetime.timedelta(days=1), now + datetime.timedelta(days=1825))
        client_der = cert_der(client_pem)

    if opts.key_id is not None:
        key_id = opts.key_id
    elif opts.keyid_from in (None, ""):
        key_id = pki.cached("ski", pki.ca_issuer_cert(variant))
    elif opts.keyid_from == "root":
        key_id = pki.cached("ski", pki.root_cert)
    elif opts.keyid_from == "other-root":
        key_id = pki.cached("ski", pki.other_root_cert)
    else:
        raise MakerError("keyid_from must be root or other-root")

    aaa = [("Port", opts.port), ("UDPTestPort", opts.udp_test_port),
           ("Address", opts.address), ("Address2", opts.address2)]
    aaa += list(opts.aaa_extra.items())
    key = [("BoxID", opts.box_id), ("ClientID", opts.client_id), ("QELKey", opts.qel_key),
           ("AAAKey", opts.aaa_key), ("PasswordType", opts.password_type)]
    if opts.psk is not None:
        key.append(("IPsec+L2TPPSK", opts.psk))
    key.append(("CreatedTime", opts.created_time))
    sections: List[Tuple[str, List[Tuple[str, str]]]] = [
        ("RootCert", [("KeyID", key_id)]),
        ("Cert", [("CACert", ca_der.hex()), ("ClientCert", client_der.hex())]),
        ("Customer", [("CompanyName", opts.company_name), ("SiteName", opts.site_name)]),
        ("AAA", aaa),
        ("Key", key),
    ]
    with_extension = opts.extension if opts.extension is not None else opts.box_domain is not None
    if with_extension:
        sections.append(("Extension", [("BoxDomain", opts.box_domain)]
                         if opts.box_domain is not None else []))

    default_signed = {
        "Customer": ["CompanyName", "SiteName"],
        "AAA": _aaa_signed_keys(aaa),
        "Key": [k for k, _ in key],
        "Extension": ["BoxDomain"],
    }
    overrides = {_section_name(s): list(keys) for s, keys in opts.sign_fields.items()}
    tamper = {_section_name(s) for s in _names(opts.tamper)}
    unknown = tamper - set(SIGNED_SECTIONS)
    if unknown:
        raise MakerError("cannot tamper with %s" % ", ".join(sorted(unknown)))
    if "Extension" in tamper and not (with_extension and opts.extension_sign):
        raise MakerError("no signed [Extension] to tamper with (give box_domain)")
    for name, entries in sections:
        if name not in default_signed or (name == "Extension" and not opts.extension_sign):
            continue
        sign = _sign_hex(_sign_data(entries, overrides.get(name, default_signed[name]), encoding),
                         pki.ca_key)
        entries.append(("Sign", _flip_hex(sign) if name in tamper else sign))

    body: List[Tuple[str, List[Union[str, Tuple[str, str]]]]] = [(n, list(e)) for n, e in sections]
    for item in _names(opts.omit):
        sec, _, k = item.partition("/")
        if k:
            body = [(n, [e for e in es if n.lower() != sec.lower() or isinstance(e, str)
                         or e[0].lower() != k.lower()]) for n, es in body]
        else:
            body = [(n, es) for n, es in body if n.lower() != sec.lower()]
    for sec, lines in opts.extra_lines.items():
        for n, es in body:
            if n.lower() == sec.lower():
                es.extend(lines)
                break
        else:
            body.append((sec, list(lines)))
    body_text = _render_ini(body, opts.body_eol)

    aes_key = opts.aes_key if opts.aes_key is not None else secrets.token_bytes(32)
    if len(aes_key) != 32:
        raise MakerError("aes_key must be 32 bytes")
    if opts.wrap_length <= 32:
        wrapped_plain = aes_key[:opts.wrap_length]
    else:
        wrapped_plain = aes_key + secrets.token_bytes(opts.wrap_length - 32)
    wrapped = rsa_wrap(wrapped_plain, csr_public_key_pem(wrap_csr))
    encrypted = aes_encrypt(body_text.encode(encoding), aes_key)

    data = (opts.version_line + opts.version_eol + b64_lines(wrapped) + (opts.separator or "")
            + b64_lines(encrypted)).encode("ascii")
    _write(out_path, data)
    return MadeRak(out_path, body_text, aes_key, wrapped_plain, key_id, variant, ca_der,
                   client_der, opts)


@dataclasses.dataclass
class OpenedRak:
    version_line: str
    wrapped: bytes
    aes_key: bytes
    body_text: str


def read_rak(rak_path: str, key_path: str, encoding: str = "utf-8") -> OpenedRak:
    """Unwraps and decrypts a definition file the way the engine does (first ".\\r\\n", else
    first ".\\n", separates the wrapped key from the body)."""
    with open(rak_path, "rb") as f:
        data = f.read()
    first, _, rest = data.partition(b"\n")
    version = first.split(b"\r")[0].decode("ascii", "replace")
    idx, sep_len = rest.find(b".\r\n"), 3
    if idx < 0:
        idx, sep_len = rest.find(b".\n"), 2
    if idx < 0:
        raise MakerError("LF is not found")
    wrapped = base64.b64decode(rest[:idx])
    with tempfile.TemporaryDirectory(prefix="dmaker-") as tmp:
        path = os.path.join(tmp, "wrapped")
        _write(path, wrapped)
        aes_key = openssl("pkeyutl", "-decrypt", "-inkey", key_path, "-in", path,
                          "-pkeyopt", "rsa_padding_mode:pkcs1")
    if len(aes_key) != 32:
        raise MakerError("wrapped key is %d bytes, not 32" % len(aes_key))
    body = aes_decrypt(base64.b64decode(rest[idx + sep_len:]), aes_key)
    return OpenedRak(version, wrapped, aes_key, body.decode(encoding, "surrogateescape"))


def _section_entries(text: str, section: str) -> List[Tuple[str, str]]:
    entries, inside = [], False
    for line in text.split("\r\n"):
        line = line.strip(" \t")
        if line.startswith("[") and line.endswith("]"):
            inside = line[1:-1].lower() == section.lower()
        elif inside and "=" in line:
            k, v = line.split("=", 1)
            if k.strip(" \t") and not k.strip(" \t").startswith(";"):
                entries.append((k.strip(" \t"), v))
    return entries


def check_signs(body_text: str, ca_cert: Union[str, bytes],
                encoding: str = "utf-8") -> Dict[str, Optional[bool]]:
    """Checks each signed section with the CA certificate's public key: True/False, or None
    when the section or its Sign is missing."""
    result: Dict[str, Optional[bool]] = {}
    with tempfile.TemporaryDirectory(prefix="dmaker-") as tmp:
        pub = os.path.join(tmp, "ca.pub")
        _write(pub, cert_public_key_pem(ca_cert))
        for section in SIGNED_SECTIONS:
            entries = _section_entries(body_text, section)
            sign = ini_get(body_text, section, "Sign")
            if sign is None:
                result[section] = None
                continue
            keys = {"Customer": ["CompanyName", "SiteName"],
                    "AAA": _aaa_signed_keys(entries),
                    "Key": ["BoxID", "ClientID", "QELKey", "AAAKey", "PasswordType",
                            "IPsec+L2TPPSK", "CreatedTime"],
                    "Extension": ["BoxDomain"]}[section]
            data = "".join(ini_get(body_text, section, k) or "" for k in keys).encode(encoding)
            sig = os.path.join(tmp, "sig")
            try:
                _write(sig, bytes.fromhex(sign))
            except ValueError:
                result[section] = False
                continue
            proc = subprocess.run([OPENSSL, "dgst", "-sha256", "-verify", pub, "-signature", sig],
                                  input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  check=False)
            result[section] = proc.returncode == 0
    return result


# ---------------------------------------------------------------------------------------------
# command line


def split_arg(text: str, form: str = "KEY=VALUE", sep: str = "=") -> Tuple[str, str]:
    """Splits a command-line value at its first sep; an argparse error names the form."""
    key, found, value = text.partition(sep)
    if not found:
        raise argparse.ArgumentTypeError("expected %s: %r" % (form, text))
    return key, value


def _kv(text: str) -> Tuple[str, str]:
    return split_arg(text)


def _build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(description="Makes connection definition files for tests.")
    sub = p.add_subparsers(dest="command", required=True)

    r = sub.add_parser("rae", help="write a PC environment key file")
    r.add_argument("out", help=".rae file to write")
    r.add_argument("--key", required=True, help="RSA private key PEM (made when missing)")
    r.add_argument("--bits", type=int, default=2048)
    r.add_argument("--charset", default="utf8")
    r.add_argument("--os-version", default=DEFAULT_OS_VERSION)

    c = sub.add_parser("ca", help="make a root CA, a customer CA and a root certificate folder")
    c.add_argument("dir")
    c.add_argument("--validity", choices=CA_VARIANTS, default="normal",
                   help="default customer CA: normal, expired, not-yet-valid, foreign")
    c.add_argument("--bits", type=int, default=2048)
    c.add_argument("--root-folder", help="root certificate folder (default DIR/rootcerts)")
    c.add_argument("--install", choices=("root", "other", "both", "none"), default="root",
                   help="which root certificates go into the folder")

    m = sub.add_parser("make", help="make a .rak from a .rae")
    m.add_argument("rae")
    m.add_argument("pki")
    m.add_argument("out")
    for name in ("company_name", "site_name", "port", "udp_test_port", "address", "address2",
                 "box_id", "client_id", "qel_key", "aaa_key", "password_type", "psk",
                 "created_time", "box_domain", "key_id", "other_rae", "version_line"):
        m.add_argument("--" + name.replace("_", "-"), dest=name)
    m.add_argument("--aaa-extra", type=_kv, action="append", default=[], metavar="KEY=VALUE",
                   help="further signed [AAA] key, e.g. Address3=127.0.0.3")
    m.add_argument("--extension", action="store_true", default=None,
                   help="write [Extension] even without --box-domain")
    m.add_argument("--no-extension-sign", action="store_true")
    m.add_argument("--ca", choices=CA_VARIANTS, help="customer CA variant (default: the PKI's)")
    m.add_argument("--keyid-from", choices=("root", "other-root"))
    m.add_argument("--wrong-pc", nargs="?", const="both", choices=WRONG_PC_MODES,
                   help="client cert and/or wrapped key for another PC")
    m.add_argument("--tamper", action="append", default=[], choices=[s.lower() for s in SIGNED_SECTIONS])
    m.add_argument("--omit", action="append", default=[], metavar="SECTION[/KEY]")
    m.add_argument("--sign-fields", type=_kv, action="append", default=[],
                   metavar="SECTION=K1,K2", help="sign these keys' values instead")
    m.add_argument("--extra-line", type=_kv, action="append", default=[],
                   metavar="SECTION=LINE", help="raw unsigned line appended to a section")
    m.add_argument("--lf-version", action="store_true", help="LF after the version line")
    m.add_argument("--lf-separator", action="store_true", help='".\\n" as separator')
    m.add_argument("--no-separator", action="store_true")
    m.add_argument("--wrap-length", type=int, default=32)
    m.add_argument("--lf-body", action="store_true", help="LF line ends inside the body")

    o = sub.add_parser("open", help="decrypt a .rak and print its body")
    o.add_argument("rak")
    o.add_argument("key")
    o.add_argument("--ca-cert", help="also check the signatures with this CA certificate (PEM)")
    return p


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _build_parser().parse_args(argv)
    try:
        if args.command == "rae":
            rae = make_rae(args.out, args.key, bits=args.bits, charset=args.charset,
                           os_version=args.os_version)
            print(json.dumps({"rae": rae.path, "key": rae.key_path}))
        elif args.command == "ca":
            pki = make_pki(args.dir, validity=args.validity, bits=args.bits,
                           root_folder=args.root_folder, install=args.install)
            print(json.dumps({"dir": pki.dir, "root_folder": pki.root_folder,
                              "root_cert": pki.root_cert, "ca_cert": pki.ca_cert(),
                              "key_id": ski_text(pki.root_cert)}))
        elif args.command == "make":
            fields = {k: v for k, v in vars(args).items()
                      if k in {f.name for f in dataclasses.fields(RakOptions)} and v is not None}
            fields["aaa_extra"] = dict(args.aaa_extra)
            fields["extension_sign"] = not args.no_extension_sign
            fields["sign_fields"] = {s: [k for k in keys.split(",") if k]
                                     for s, keys in args.sign_fields}
            extra: Dict[str, List[str]] = {}
            for sec, line in args.extra_line:
                extra.setdefault(sec, []).append(line)
            fields["extra_lines"] = extra
            if args.lf_version:
                fields["version_eol"] = "\n"
            if args.lf_separator:
                fields["separator"] = ".\n"
            if args.no_separator:
                fields["separator"] = None
            if args.lf_body:
                fields["body_eol"] = "\n"
            made = make_rak(args.rae, args.pki, args.out, **fields)
            print(json.dumps({"rak": made.path, "key_id": made.key_id, "ca": made.ca_variant,
                              "box_id": made.get("Key", "BoxID")}))
        else:
            opened = read_rak(args.rak, args.key)
            sys.stdout.write(opened.body_text)
            if args.ca_cert:
                print(json.dumps(check_signs(opened.body_text, args.ca_cert)))
    except (MakerError, OSError) as e:
        print("definition_maker: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
