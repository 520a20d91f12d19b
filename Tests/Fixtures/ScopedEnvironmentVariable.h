#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace sorvanti::testing {

// Sets (or, with no value, unsets) an environment variable while it lives and puts back what was
// there, also when a failed assertion ends the test early: without SORVANTI_SIMULATED_AUDIO the
// rest of the process would get the machine's sound cards. Not thread-safe, as setenv is not.
class ScopedEnvironmentVariable {
public:
    // Leaves the value as it is until set().
    explicit ScopedEnvironmentVariable(std::string name) : name_(std::move(name)) {
        if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
    }
    ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
        : ScopedEnvironmentVariable(std::move(name)) {
        set(value);
    }
    ~ScopedEnvironmentVariable() { set(previous_); }
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

    void set(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace sorvanti::testing
