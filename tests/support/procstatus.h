#pragma once

#include <fstream>
#include <string>

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"): what a test's own memory did. 0
// where there is no /proc (Windows): the memory figures are Linux's.
inline long long statusKiB(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stoll(line.substr(prefix.size()));
    return 0;
}

// Resets the peak resident size, so VmHWM afterwards is the peak of what follows.
inline void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}
