"""A private certificate authority made with the `openssl` command, and a server certificate it
signs for 127.0.0.1: for TLS tests of NATS, where only a client given the CA may trust the server.

    ca = PrivateCa(tmp_path)
    ca.ca_file, ca.server_cert, ca.server_key     # PEM files
"""
from __future__ import annotations

import subprocess
from pathlib import Path

__all__ = ["PrivateCa"]


def _openssl(*args: str) -> None:
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class PrivateCa:
    def __init__(self, folder: Path, host: str = "127.0.0.1"):
        folder.mkdir(parents=True, exist_ok=True)
        self.ca_file = folder / "ca.pem"
        self.server_cert = folder / "server.pem"
        self.server_key = folder / "server-key.pem"
        ca_key = folder / "ca-key.pem"
        request = folder / "server.csr"
        extensions = folder / "server.ext"
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(ca_key), "-out", str(self.ca_file),
                 "-days", "2", "-subj", "/CN=quarvel test CA")
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(self.server_key), "-out", str(request),
                 "-subj", f"/CN={host}")
        extensions.write_text(f"subjectAltName = IP:{host}\nextendedKeyUsage = serverAuth\n")
        _openssl("x509", "-req", "-in", str(request), "-CA", str(self.ca_file), "-CAkey", str(ca_key),
                 "-CAcreateserial", "-out", str(self.server_cert), "-days", "2", "-extfile", str(extensions))

    def server_config(self) -> str:
        """nats-server configuration that requires TLS with this certificate."""
        return f'tls {{ cert_file: "{self.server_cert}", key_file: "{self.server_key}" }}'
