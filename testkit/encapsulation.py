"""One encapsulation session on TCP: framing and the encapsulation commands an adapter answers.

Unconnected CIP requests (SendRRData) go to the host's Connection Manager; everything else is
answered here with the statuses devices give (OpENer's behaviour where devices differ).
"""
from __future__ import annotations

import socket
from typing import Callable, Protocol

from . import statuses as st
from .wire import (
    CMD_LIST_IDENTITY, CMD_LIST_INTERFACES, CMD_LIST_SERVICES, CMD_NOP, CMD_REGISTER_SESSION,
    CMD_SEND_RR_DATA, CMD_SEND_UNIT_DATA, CMD_UNREGISTER_SESSION, ENCAP_HEADER_SIZE,
    ENCAP_PROTOCOL_VERSION, ITEM_LIST_SERVICES, ITEM_NULL_ADDRESS, ITEM_UNCONNECTED_DATA,
    EncapHeader, Reader, WireError, Writer, decode_cpf, encode_cpf, encode_encap,
)

_COMMAND_NAMES = {
    CMD_NOP: "NOP", CMD_LIST_SERVICES: "ListServices", CMD_LIST_IDENTITY: "ListIdentity",
    CMD_LIST_INTERFACES: "ListInterfaces", CMD_REGISTER_SESSION: "RegisterSession",
    CMD_UNREGISTER_SESSION: "UnRegisterSession", CMD_SEND_RR_DATA: "SendRRData",
    CMD_SEND_UNIT_DATA: "SendUnitData",
}

# CIP over TCP (bit 5) and class 0/1 over UDP (bit 8).
_SERVICE_CAPABILITIES = 0x0120


class SessionHost(Protocol):
    def new_session_handle(self) -> int: ...
    def identity_item(self) -> tuple[int, bytes]: ...
    def cip_request(self, session: EncapSession, request: bytes, items: list[tuple[int, bytes]]
                    ) -> tuple[bytes, list[tuple[int, bytes]], Callable[[], None] | None]: ...
    def emit(self, event: str, **fields) -> None: ...
    def uncounted_tail(self, reply: bytes) -> bytes: ...


class EncapSession:
    """A TCP connection to the adapter's encapsulation port; a session once registered."""

    def __init__(self, sock: socket.socket, peer: tuple[str, int], host: SessionHost,
                 now_ns: int) -> None:
        self.sock = sock
        self.peer = peer
        self.host = host
        self.handle: int | None = None
        self.last_rx_ns = now_ns
        self.close_requested: str | None = None  # reason, once the session must end
        self._inbuf = bytearray()
        self.outbuf = bytearray()
        self._after: list[Callable[[], None]] = []

    @property
    def peer_text(self) -> str:
        return f"{self.peer[0]}:{self.peer[1]}"

    def feed(self, data: bytes, now_ns: int) -> None:
        """Handles every complete message in the received bytes."""
        self._inbuf += data
        while len(self._inbuf) >= ENCAP_HEADER_SIZE and self.close_requested is None:
            header = EncapHeader.decode(bytes(self._inbuf[:ENCAP_HEADER_SIZE]))
            end = ENCAP_HEADER_SIZE + header.length
            if len(self._inbuf) < end:
                break
            body = bytes(self._inbuf[ENCAP_HEADER_SIZE:end])
            del self._inbuf[:end]
            self.last_rx_ns = now_ns
            self._handle(header, body)

    def take_after_send(self) -> list[Callable[[], None]]:
        """Actions due once the queued replies are on the wire (e.g. start producing)."""
        after, self._after = self._after, []
        return after

    def _reply(self, header: EncapHeader, status: int, body: bytes = b"",
               session: int | None = None) -> None:
        handle = header.session if session is None else session
        self.outbuf += encode_encap(header.command, handle, status, header.context, body)

    def _valid_handle(self, header: EncapHeader) -> bool:
        return self.handle is not None and header.session == self.handle

    def _handle(self, header: EncapHeader, body: bytes) -> None:
        name = _COMMAND_NAMES.get(header.command, f"0x{header.command:04X}")
        if header.options != 0:
            # Devices drop such messages without a word.
            self.host.emit("encap_dropped", peer=self.peer_text, command=name,
                           reason="non-zero options")
            return
        cmd = header.command
        if cmd == CMD_NOP:
            return
        if cmd == CMD_REGISTER_SESSION:
            self._register(header, body)
        elif cmd == CMD_UNREGISTER_SESSION:
            if self._valid_handle(header):
                self.close_requested = "unregister"
            else:
                self._reply(header, st.ENCAP_INVALID_SESSION)
        elif cmd == CMD_LIST_IDENTITY:
            item_type, item = self.host.identity_item()
            self._reply(header, st.ENCAP_SUCCESS, encode_cpf([(item_type, item)]))
        elif cmd == CMD_LIST_SERVICES:
            item = Writer().u16(1).u16(_SERVICE_CAPABILITIES).raw(b"Communications\0\0").bytes()
            self._reply(header, st.ENCAP_SUCCESS, encode_cpf([(ITEM_LIST_SERVICES, item)]))
        elif cmd == CMD_LIST_INTERFACES:
            self._reply(header, st.ENCAP_SUCCESS, encode_cpf([]))
        elif cmd == CMD_SEND_RR_DATA:
            if not self._valid_handle(header):
                self._reply(header, st.ENCAP_INVALID_SESSION)
            else:
                self._send_rr_data(header, body)
        else:
            # SendUnitData too: the adapter holds no class-3 connections.
            self._reply(header, st.ENCAP_INVALID_COMMAND)
            self.host.emit("encap_refused", peer=self.peer_text, command=name,
                           status=st.ENCAP_INVALID_COMMAND)

    def _register(self, header: EncapHeader, body: bytes) -> None:
        if len(body) != 4:
            self._reply(header, st.ENCAP_INVALID_LENGTH, session=0)
            return
        r = Reader(body)
        version, flags = r.u16(), r.u16()
        if self.handle is not None:
            # One session per TCP connection: answer with the one that exists.
            self._reply(header, st.ENCAP_INVALID_COMMAND, body, session=self.handle)
        elif version != ENCAP_PROTOCOL_VERSION or flags != 0:
            supported = Writer().u16(ENCAP_PROTOCOL_VERSION).u16(0).bytes()
            self._reply(header, st.ENCAP_UNSUPPORTED_PROTOCOL, supported, session=0)
            self.host.emit("encap_refused", peer=self.peer_text, command="RegisterSession",
                           status=st.ENCAP_UNSUPPORTED_PROTOCOL, version=version, flags=flags)
        else:
            self.handle = self.host.new_session_handle()
            self._reply(header, st.ENCAP_SUCCESS, body, session=self.handle)
            self.host.emit("session_open", peer=self.peer_text, session=f"0x{self.handle:08X}")

    def _send_rr_data(self, header: EncapHeader, body: bytes) -> None:
        try:
            r = Reader(body)
            r.u32()  # interface handle: CIP
            r.u16()  # timeout: ignored by end devices
            items = decode_cpf(r)
        except WireError:
            self._reply(header, st.ENCAP_INCORRECT_DATA)
            return
        if (len(items) < 2 or items[0][0] != ITEM_NULL_ADDRESS or items[0][1]
                or items[1][0] != ITEM_UNCONNECTED_DATA):
            self._reply(header, st.ENCAP_INCORRECT_DATA)
            return
        reply, extra_items, after = self.host.cip_request(self, items[1][1], items[2:])
        cpf = encode_cpf([(ITEM_NULL_ADDRESS, b""), (ITEM_UNCONNECTED_DATA, reply)] + extra_items)
        cpf += self.host.uncounted_tail(reply)
        self._reply(header, st.ENCAP_SUCCESS, Writer().u32(0).u16(0).raw(cpf).bytes())
        if after is not None:
            self._after.append(after)
