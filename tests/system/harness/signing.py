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


def make_key(folder, name="Somebody Else"):
    """A fresh key and self-signed code-signing certificate in folder; returns folder."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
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
