// Placeholder bodies so that code written against the layer links; replaced piece by piece.
#include <stdexcept>

#include "eipScanner/ConnectionManager.h"
#include "eipScanner/SessionInfo.h"

namespace eipScanner {

[[noreturn]] static void notImplemented() { throw std::runtime_error("not implemented"); }

namespace sockets {
void FileDescriptor::reset() {}
TcpSocket::TcpSocket(const std::string&, std::uint16_t, std::chrono::milliseconds) { notImplemented(); }
} // namespace sockets

SessionInfo::SessionInfo(const std::string& host, int port) : SessionInfo(host, port, kDefaultTimeout) {}
SessionInfo::SessionInfo(const std::string& host, int port, std::chrono::milliseconds timeout)
    : _timeout(timeout), _socket(host, static_cast<std::uint16_t>(port), timeout) {}
SessionInfo::~SessionInfo() = default;
std::vector<std::uint8_t> SessionInfo::sendRRData(std::span<const std::uint8_t>, std::string_view) { notImplemented(); }
void SessionInfo::sendNop() { notImplemented(); }
std::uint32_t SessionInfo::getSessionHandle() const { return _sessionHandle; }
sockets::EndPoint SessionInfo::getRemoteEndPoint() const { return {}; }
std::chrono::milliseconds SessionInfo::getTimeout() const { return _timeout; }

IOConnection::IOConnection(Token) {}
void IOConnection::setReceiveDataListener(ReceiveDataHandle handle) { _receiveDataHandle = std::move(handle); }
void IOConnection::setCloseListener(CloseHandle handle) { _closeHandle = std::move(handle); }
std::uint64_t IOConnection::receivedDatagrams() const { return _received; }
std::uint64_t IOConnection::droppedDatagrams() const { return _dropped; }
std::uint32_t IOConnection::o2tConnectionId() const { return _o2tId; }
std::uint32_t IOConnection::t2oConnectionId() const { return _t2oId; }
std::uint16_t IOConnection::connectionSerialNumber() const { return _serial; }

ConnectionManager::ConnectionManager() = default;
ConnectionManager::~ConnectionManager() = default;
IOConnection::WPtr ConnectionManager::forwardOpen(const SessionInfoIf::SPtr&, cip::connectionManager::ConnectionParameters, bool) { notImplemented(); }
void ConnectionManager::forwardClose(const SessionInfoIf::SPtr&, const IOConnection::WPtr&) { notImplemented(); }
void ConnectionManager::handleConnections(std::chrono::milliseconds) { notImplemented(); }
bool ConnectionManager::hasOpenConnections() const { return !_connections.empty(); }
std::uint64_t ConnectionManager::droppedDatagrams() const { return _dropped; }

} // namespace eipScanner
