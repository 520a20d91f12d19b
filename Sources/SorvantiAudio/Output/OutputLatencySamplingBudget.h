#pragma once

#include <cstdint>
#include <optional>

namespace sorvanti {

// Rate limit for reading the output presentation latency: at most one read per interval of host
// time. A plain value owned by one session.
struct OutputLatencySamplingBudget {
    std::uint64_t interval;  // host ticks of one second
    std::optional<std::uint64_t> lastRead;

    OutputLatencySamplingBudget();

    // Returns nothing without calling `read` when the last read was less than `interval` before
    // `hostTime` or lies after it. Otherwise records `hostTime`, calls `read` once and returns
    // its value when it is finite and above 0.
    template <typename Reader>
    std::optional<double> sample(std::uint64_t hostTime, Reader&& read) {
        if (lastRead && (hostTime < *lastRead || hostTime - *lastRead < interval)) return std::nullopt;
        lastRead = hostTime;
        return accepted(static_cast<double>(read()));
    }

private:
    static std::optional<double> accepted(double value);
};

}  // namespace sorvanti
