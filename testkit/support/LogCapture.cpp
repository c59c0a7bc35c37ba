// The capture installs itself as the logger's sink; the logger serialises calls into it.
#include "LogCapture.h"

#include <thread>

namespace testsupport {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

LogCapture::LogCapture(LogLevel threshold) : _previousLevel(Logger::getLogLevel()) {
    Logger::setLogSink([this](LogLevel level, std::string_view line) {
        std::lock_guard lock(_mutex);
        _entries.push_back({level, std::string(line)});
    });
    Logger::setLogLevel(threshold);
}

LogCapture::~LogCapture() {
    Logger::setLogSink({});
    Logger::setLogLevel(_previousLevel);
}

std::vector<LogEntry> LogCapture::entries() const {
    std::lock_guard lock(_mutex);
    return _entries;
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> result;
    for (const auto& entry : entries()) {
        result.push_back(entry.text);
    }
    return result;
}

std::vector<std::string> LogCapture::find(LogLevel level, std::string_view part) const {
    std::lock_guard lock(_mutex);
    std::vector<std::string> found;
    for (const auto& entry : _entries) {
        if (entry.level == level && entry.text.find(part) != std::string::npos) found.push_back(entry.text);
    }
    return found;
}

void LogCapture::clear() {
    std::lock_guard lock(_mutex);
    _entries.clear();
}

bool LogCapture::waitFor(const std::function<bool(const LogEntry&)>& predicate, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t checked = 0;  // lines are only ever appended, so each is looked at once
    while (true) {
        {
            std::lock_guard lock(_mutex);
            for (; checked < _entries.size(); ++checked) {
                if (predicate(_entries[checked])) {
                    return true;
                }
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string describe(const std::vector<LogEntry>& entries) {
    std::string text;
    for (const auto& entry : entries) {
        text.append("  [").append(std::to_string(static_cast<int>(entry.level))).append("] ").append(entry.text).push_back('\n');
    }
    return text;
}

} // namespace testsupport
