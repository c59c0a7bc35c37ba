"""A private certificate authority made with the `openssl` command, and a server certificate it
signs for 127.0.0.1: for TLS tests of NATS, where only a client given the CA may trust the server.

    ca = PrivateCa(tmp_path)
    ca.ca_file, ca.server_cert, ca.server_key     # PEM files
    cert, key = ca.client_cert("line1")            # a client certificate for mutual TLS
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
        self._folder = folder
        self._ca_key = ca_key
        request = folder / "server.csr"
        extensions = folder / "server.ext"
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(ca_key), "-out", str(self.ca_file),
                 "-days", "2", "-subj", "/CN=quarvel test CA")
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(self.server_key), "-out", str(request),
                 "-subj", f"/CN={host}")
        extensions.write_text(f"subjectAltName = IP:{host}\nextendedKeyUsage = serverAuth\n")
        _openssl("x509", "-req", "-in", str(request), "-CA", str(self.ca_file), "-CAkey", str(ca_key),
                 "-CAcreateserial", "-out", str(self.server_cert), "-days", "2", "-extfile", str(extensions))

    def client_cert(self, name: str) -> tuple[Path, Path]:
        """A client certificate (and its key) for `name`, signed by this CA."""
        cert, key = self._folder / f"{name}.pem", self._folder / f"{name}-key.pem"
        request, extensions = self._folder / f"{name}.csr", self._folder / f"{name}.ext"
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(request),
                 "-subj", f"/CN={name}")
        extensions.write_text("extendedKeyUsage = clientAuth\n")
        _openssl("x509", "-req", "-in", str(request), "-CA", str(self.ca_file), "-CAkey", str(self._ca_key),
                 "-CAcreateserial", "-out", str(cert), "-days", "2", "-extfile", str(extensions))
        return cert, key

    def server_config(self, *, verify_clients: bool = False) -> str:
        """nats-server configuration that requires TLS with this certificate (and, with
        `verify_clients`, a client certificate signed by this CA)."""
        verify = f', ca_file: "{self.ca_file}", verify: true' if verify_clients else ""
        return f'tls {{ cert_file: "{self.server_cert}", key_file: "{self.server_key}"{verify} }}'
