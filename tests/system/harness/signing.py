"""Authenticode signatures for the tests (osslsigncode): with the Windows build's own key,
the publisher that its updater pins, or with a key that a test makes for itself."""

import hashlib
import shutil
import subprocess
import tempfile
from pathlib import Path

from .agent import REPO_ROOT

BUILD_SIGNING_DIR = REPO_ROOT / "build" / "windows" / "signing"


def available():
    return shutil.which("osslsigncode") is not None and (BUILD_SIGNING_DIR / "cert.pem").is_file()


def make_key(folder, name="Somebody Else", expired=False):
    """A fresh key and self-signed code-signing certificate in folder; returns folder.
    expired: the certificate was valid for a day, long ago."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    if expired:
        _make_expired_key(folder, name)
        return folder
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
                    "-subj", f"/O={name}/CN={name} code signing", "-addext", "extendedKeyUsage=codeSigning",
                    "-keyout", str(folder / "key.pem"), "-out", str(folder / "cert.pem")],
                   check=True, capture_output=True, timeout=60)
    return folder


def cert_sha256(folder=BUILD_SIGNING_DIR):
    der = subprocess.run(["openssl", "x509", "-in", str(Path(folder) / "cert.pem"), "-outform", "DER"],
                         check=True, capture_output=True, timeout=30).stdout
    return hashlib.sha256(der).hexdigest()


def sign(data, key_dir=BUILD_SIGNING_DIR):
    """data (a PE file) signed with the key in key_dir."""
    with tempfile.TemporaryDirectory(prefix="tvr-sign-") as tmp:
        unsigned, signed = Path(tmp) / "unsigned.exe", Path(tmp) / "signed.exe"
        unsigned.write_bytes(data)
        subprocess.run(["osslsigncode", "sign", "-h", "sha256", "-certs", str(Path(key_dir) / "cert.pem"),
                        "-key", str(Path(key_dir) / "key.pem"), "-in", str(unsigned), "-out", str(signed)],
                       check=True, capture_output=True, timeout=60)
        return signed.read_bytes()


def is_signed_by(path, key_dir=BUILD_SIGNING_DIR):
    """Whether the file's signature verifies against the certificate in key_dir."""
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", str(Path(key_dir) / "cert.pem"),
                             "-in", str(path)], capture_output=True, timeout=60)
    return result.returncode == 0


def _make_expired_key(folder, name):
    # openssl's command line only dates certificates from now on.
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    subject = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, name),
                         x509.NameAttribute(NameOID.COMMON_NAME, f"{name} code signing")])
    start = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(start)
            .not_valid_after(start + datetime.timedelta(days=1))
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), critical=False)
            .sign(key, hashes.SHA256()))
    (folder / "key.pem").write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                                       serialization.PrivateFormat.TraditionalOpenSSL,
                                                       serialization.NoEncryption()))
    (folder / "cert.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))


def make_tls_certificate(folder, host="localhost"):
    """A self-signed server certificate for host (and 127.0.0.1) in folder: (cert, key)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    cert, key = folder / "tls-cert.pem", folder / "tls-key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
                    "-subj", f"/CN={host}", "-addext", f"subjectAltName=DNS:{host},IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True, timeout=60)
    return cert, key
