// The process's own memory figures from /proc/self/status.
#pragma once

#include <fstream>
#include <string>

namespace tarvenix::bench {

// A field of /proc/self/status in KiB ("VmRSS", "RssFile", ...), or -1 when absent.
inline long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == field + ":") {
            status >> value;
            return value;
        }
        std::getline(status, key);
    }
    return -1;
}

}  // namespace tarvenix::bench
