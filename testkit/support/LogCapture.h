// Records every log line with its level for the life of a test, at threshold DEBUG unless told
// otherwise; the logger's default sink and threshold come back when the capture goes.
#pragma once

#include "eipScanner/utils/Logger.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct LogEntry {
    eipScanner::utils::LogLevel level;
    std::string text;

    bool operator==(const LogEntry&) const = default;
};

class LogCapture {
public:
    explicit LogCapture(eipScanner::utils::LogLevel threshold = eipScanner::utils::LogLevel::DEBUG);
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEntry> entries() const;
    std::vector<std::string> texts() const;
    // The texts of the lines at `level` that contain `part`.
    std::vector<std::string> find(eipScanner::utils::LogLevel level, std::string_view part) const;
    void clear();
    // Waits until some line satisfies `predicate`; false on timeout. Do not clear() meanwhile.
    bool waitFor(const std::function<bool(const LogEntry&)>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex _mutex;
    std::vector<LogEntry> _entries;
    eipScanner::utils::LogLevel _previousLevel;
};

// For gtest messages: "[level] text" per line.
std::string describe(const std::vector<LogEntry>& entries);

} // namespace testsupport
