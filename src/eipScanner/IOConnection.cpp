// Per-connection checks and timing. A T->O datagram counts only when its encapsulation sequence
// number is newer (wrap-safe) and its size is the announced one; only such datagrams feed supervision.
#include "eipScanner/IOConnection.h"

#include <algorithm>

#include "eipScanner/io/ClassOneDatagram.h"
#include "eipScanner/utils/Buffer.h"
#include "eipScanner/utils/Error.h"
#include "eipScanner/utils/Hex.h"
#include "eipScanner/utils/Logger.h"

namespace eipScanner {

namespace {

std::chrono::microseconds interval(std::uint32_t microseconds) {
    return std::chrono::microseconds(std::max<std::uint32_t>(microseconds, 1));
}

} // namespace

IOConnection::IOConnection(Token, Setup setup, Clock::time_point now)
    : _session(std::move(setup.session)),
      _o2tDestination(setup.o2tDestination),
      _peerAddress(setup.peerAddress),
      _o2tId(setup.o2tId),
      _t2oId(setup.t2oId),
      _o2tApi(setup.o2tApi),
      _t2oApi(setup.t2oApi),
      _closeRequest(std::move(setup.closeRequest)),
      _t2oHeader(setup.t2oHeader),
      _t2oVariable(setup.t2oVariable),
      _t2oWireSize(setup.t2oWireSize),
      _supervisionTimeout(interval(setup.t2oSupervisedInterval) *
                          (4u << std::min<std::uint8_t>(setup.timeoutMultiplier, 7))),
      _supervisionDeadline(now + std::max<Clock::duration>(_supervisionTimeout, kInitialSupervision)),
      _o2tHeader(setup.o2tHeader),
      _o2tDataSize(setup.o2tDataSize),
      // A target may name an API a little faster than the RPI (its timer resolution); one that
      // names a far shorter one must not turn the heartbeat into a flood on its network.
      _heartbeatPeriod(interval(std::max(setup.o2tApi, setup.o2tRpi))),
      _nextHeartbeat(now),
      _nextNop(now + kNopInterval) {
    _heartbeat.reserve(io::kClassOneOverhead + 6 + _o2tDataSize);
}

void IOConnection::setReceiveDataListener(ReceiveDataHandle handle) { _receiveDataHandle = std::move(handle); }

void IOConnection::setCloseListener(CloseHandle handle) { _closeHandle = std::move(handle); }

IOConnection::Verdict IOConnection::receive(std::uint32_t encapsulationSequence,
                                            std::span<const std::uint8_t> connectedData, Clock::time_point now,
                                            std::int64_t receivedNs) {
    if (_anyAccepted && !io::isNewerSequence(encapsulationSequence, _lastSequence)) {
        ++_dropped;
        return Verdict::STALE;
    }
    const std::size_t minimum = 2 + (_t2oHeader ? 4 : 0);
    const bool sizeOk = _t2oVariable ? (connectedData.size() >= minimum && connectedData.size() <= _t2oWireSize)
                                     : connectedData.size() == _t2oWireSize;
    if (!sizeOk) {
        ++_dropped;
        return Verdict::WRONG_SIZE;
    }
    _anyAccepted = true;
    _lastSequence = encapsulationSequence;
    _supervisionDeadline = now + _supervisionTimeout;

    _receivedNs = receivedNs;

    utils::BufferReader reader(connectedData);
    const std::uint16_t sequence = reader.u16le();
    const std::uint32_t header = _t2oHeader ? reader.u32le() : 0;
    if (_receiveDataHandle) {
        _receiveDataHandle(header, sequence, reader.bytes(reader.remaining()));
    }
    return Verdict::ACCEPTED;
}

std::span<const std::uint8_t> IOConnection::buildHeartbeat() {
    _heartbeat.clear();
    io::encodeClassOneDatagram(_heartbeat, _o2tId, ++_o2tSequence, ++_o2tCipSequence,
                               _o2tHeader ? std::optional<std::uint32_t>(io::kRunIdleRun) : std::nullopt,
                               _o2tDataSize);
    return _heartbeat;
}

void IOConnection::heartbeatSent(Clock::time_point now) {
    ++_heartbeatsSent;
    _nextHeartbeat += _heartbeatPeriod;
    // After a stall, resume the rhythm from now instead of sending a burst to catch up.
    if (_nextHeartbeat <= now) {
        _nextHeartbeat = now + _heartbeatPeriod;
    }
}

void IOConnection::keepSessionAlive(Clock::time_point now) {
    if (now < _nextNop) return;
    _nextNop = now + kNopInterval;
    if (_nopFailed || !_session) return;
    try {
        _session->sendNop();
    } catch (const Error& error) {
        _nopFailed = true;
        utils::Logger(utils::LogLevel::WARNING) << error.what() << "; keep-alive of this session stopped";
    }
}

void IOConnection::reportLost() {
    utils::Logger(utils::LogLevel::INFO)
        << "I/O connection with T->O ID " << utils::hex(_t2oId, 8) << " from "
        << sockets::EndPoint{_peerAddress, 0}.addressString() << " lost: "
        << (_anyAccepted ? "no T->O data for " : "no T->O data since the Forward Open, ")
        << std::chrono::duration_cast<std::chrono::milliseconds>(currentTimeout()).count() << " ms";
    if (_closeHandle) {
        _closeHandle();
    }
}

IOConnection::Clock::duration IOConnection::currentTimeout() const {
    return _anyAccepted ? _supervisionTimeout : std::max<Clock::duration>(_supervisionTimeout, kInitialSupervision);
}

IOConnection::Clock::time_point IOConnection::nextEvent() const {
    return std::min({_nextHeartbeat, _supervisionDeadline, _nextNop});
}

} // namespace eipScanner
