#pragma once

// Sets or clears environment variables for the lifetime of the object, then puts back what was
// there. Tests run single-threaded, so changing the environment is safe here.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace quorin::test {

class EnvOverride {
public:
    EnvOverride() = default;
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;
    ~EnvOverride() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    EnvOverride& set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
        return *this;
    }
    EnvOverride& unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
        return *this;
    }

private:
    void remember(const std::string& name) {
        if (saved_.count(name) == 0) {
            const char* value = std::getenv(name.c_str());
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quorin::test
