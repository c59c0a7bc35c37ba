# Type stub of the extension module `quarvel`, installed as a stub-only package so that type
# checkers also resolve the submodule `quarvel.devices`. Kept in step with the binding by a test.
"""Quarvel - Bridge between EtherNet/IP and NATS"""

import os
import typing

from . import devices as devices

__version__: str
__author__: str

class Quarvel:
    def __init__(
        self,
        plc_address: str,
        nats_url: str,
        nats_subject: str,
        use_binary_format: bool = True,
        config_assembly: typing.SupportsIndex = 4,
        o2t_assembly: typing.SupportsIndex = 2,
        t2o_assembly: typing.SupportsIndex = 1,
        t2o_size: typing.SupportsIndex = 0,
        rpi: typing.SupportsIndex = 2000,
        port: typing.SupportsIndex = 2222,
        connection_timeout_multiplier: typing.SupportsIndex = 5,
    ) -> None:
        """Bridge constructor

        Args:
            plc_address (str): PLC IP address (e.g. '192.168.1.10')
            nats_url (str): NATS server URL (e.g. 'nats://localhost:4222')
            nats_subject (str): NATS subject/topic (e.g. 'plc.data')
            use_binary_format (bool): True for binary, False for JSON (default: True)
            config_assembly (int): Configuration assembly instance (default: 4)
            o2t_assembly (int): O2T data assembly instance (default: 2)
            t2o_assembly (int): T2O data assembly instance (default: 1)
            t2o_size (int): T2O connection size in bytes (default: 0)
            rpi (int): Requested Packet Interval in microseconds, applied to both O2T and T2O (default: 2000)
            port (int): Local UDP port for receiving implicit I/O data (default: 2222). Use different ports for parallel bridges
            connection_timeout_multiplier (int): CIP connection timeout multiplier (0-7). Timeout = (4 << value) x RPI (default: 5)
        """

    def configure_nats(
        self,
        *,
        creds: str | os.PathLike[str] | None = None,
        user_jwt_file: str | os.PathLike[str] | None = None,
        nkey: str | None = None,
        nkey_seed_file: str | os.PathLike[str] | None = None,
        tls_ca: str | os.PathLike[str] | None = None,
        tls_cert: str | os.PathLike[str] | None = None,
        tls_key: str | os.PathLike[str] | None = None,
        tls_hostname: str | None = None,
        name: str | None = None,
        acknowledged: bool = False,
        ack_timeout: float = 2.0,
    ) -> None:
        """Set NATS authentication, TLS and publishing options, used from the next start()

        Each call replaces every option given before; None leaves an option unset. Files must exist
        and be readable now; their contents are read at every connect, so a rotated file is used by
        the next connection without a restart.

        Args:
            creds (str | os.PathLike): Credentials file holding a user JWT and its NKey seed
            user_jwt_file (str | os.PathLike): User JWT file, its seed in nkey_seed_file
            nkey (str): Public key of an NKey user (starts with 'U'), its seed in nkey_seed_file
            nkey_seed_file (str | os.PathLike): NKey seed file for user_jwt_file or nkey
            tls_ca (str | os.PathLike): PEM file of the authorities that sign the server's certificate
            tls_cert (str | os.PathLike): Client certificate chain (PEM) for mutual TLS
            tls_key (str | os.PathLike): Private key (PEM) of tls_cert
            tls_hostname (str): Name expected in the server's certificate, if not the URL's host
            name (str): Connection name shown by the server
            acknowledged (bool): Publish each sample as a JetStream message with the header
                Nats-Msg-Id: <run>-<n> and keep it until the stream acknowledges it; published
                counts acknowledged samples
            ack_timeout (float): Seconds without an acknowledgement after which a sample is sent
                again (0.1 to 60)

        Raises:
            TypeError: An option of the wrong type
            ValueError: An unusable option: a file missing or unreadable, options that do not go together,
                an ack_timeout out of range
        """

    def start(self) -> bool:
        """Start the bridge: connect to NATS, open EIP connection and start the thread

        Returns:
            bool: True if started successfully, False on error
        """

    def stop(self) -> None:
        """Stop the bridge: close EIP connection, disconnect from NATS and stop the thread"""

    def is_running(self) -> bool:
        """Check if the bridge is running

        Returns:
            bool: True if active, False if stopped
        """

    def get_published_count(self) -> int:
        """Get the number of messages published to NATS

        Returns:
            int: Count of sent messages
        """

    def get_received_count(self) -> int:
        """Get the number of messages received from the PLC

        Returns:
            int: Count of received messages
        """

    def get_reconnect_count(self) -> int:
        """Get the number of automatic reconnections

        Returns:
            int: Count of reconnections
        """

    def health(self) -> dict:
        """The data path's state, read without waiting on NATS

        Returns:
            dict: plc ('connected', 'reconnecting', 'stopped'), nats ('connected', 'reconnecting',
            'closed', 'none'), outbox_waiting (samples queued for publishing), client_buffered
            (samples the NATS client holds in its reconnect buffer), refused (samples dropped
            because the outbox was full or the publish failed, or given up unacknowledged),
            unacknowledged (samples kept until the stream acknowledges them, with acknowledged=True),
            ack_wait (seconds those samples have waited with no acknowledgement at all, 0.0 while none
            waits)
        """

    def __repr__(self) -> str: ...

def _settings_problems(
    *,
    plc_address: str,
    nats_url: str,
    nats_subject: str,
    t2o_size: typing.SupportsIndex,
    rpi: typing.SupportsIndex,
    port: typing.SupportsIndex,
    connection_timeout_multiplier: typing.SupportsIndex,
) -> list[tuple[str, str]]:
    """What start() would refuse in these settings, as (argument, line) pairs; empty when usable"""

def _ack_timeout_problem(seconds: typing.SupportsFloat | typing.SupportsIndex) -> str | None:
    """Why configure_nats would refuse this ack_timeout, or None"""

def _largest_message(*, t2o_size: typing.SupportsIndex, use_binary_format: bool) -> int:
    """Bytes of the largest message a bridge with these settings publishes with acknowledged=True"""

def _mask_urls(urls: str) -> str:
    """The NATS URL list with every password or token replaced by ***"""

def _nats_request(
    url: str,
    subject: str,
    payload: bytes,
    timeout: typing.SupportsFloat | typing.SupportsIndex = 5.0,
    **kwargs: object,
) -> bytes:
    """One NATS request on a connection of its own; the reply's bytes

    The connection is made as a bridge's (connect bound 5 s) with the options configure_nats
    takes, given as keywords, and closed before the call returns. The interpreter lock is
    released while the request waits.

    Args:
        url (str): NATS server URL, or a comma-separated list
        subject (str): Subject of the request (e.g. '$JS.API.STREAM.INFO.PLANT')
        payload (bytes): Request body
        timeout (float): Seconds to wait for the reply (default: 5.0)

    Raises:
        RuntimeError: The connect or the request failed (nats.c's text): refused, timed out,
            no responders
        TypeError: An option configure_nats does not take, or of the wrong type
        ValueError: An unusable option or timeout
    """
