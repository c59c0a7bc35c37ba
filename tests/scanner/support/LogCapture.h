// Collects the layer's log lines during a test and restores the default sink afterwards.
// Lines are kept with their level so tests can check what a user would read.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "eipScanner/utils/Logger.h"

namespace eipScanner::test {

class LogCapture {
public:
    explicit LogCapture(utils::LogLevel threshold = utils::LogLevel::DEBUG) : _previous(utils::Logger::getLogLevel()) {
        utils::Logger::setLogLevel(threshold);
        utils::Logger::setLogSink([this](utils::LogLevel level, std::string_view line) {
            std::lock_guard lock(_mutex);
            _lines.emplace_back(level, std::string(line));
        });
    }
    ~LogCapture() {
        utils::Logger::setLogSink({});
        utils::Logger::setLogLevel(_previous);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines at `level` that contain `part`.
    std::vector<std::string> find(utils::LogLevel level, const std::string& part) const {
        std::lock_guard lock(_mutex);
        std::vector<std::string> found;
        for (const auto& [lineLevel, line] : _lines) {
            if (lineLevel == level && line.find(part) != std::string::npos) found.push_back(line);
        }
        return found;
    }

private:
    utils::LogLevel _previous;
    mutable std::mutex _mutex;
    std::vector<std::pair<utils::LogLevel, std::string>> _lines;
};

} // namespace eipScanner::test
