#pragma once

// Sets or clears environment variables for the lifetime of the object, then puts back what was
// there. Tests run single-threaded, so changing the environment is safe here.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace quorin::test {

// The C library's environment (and the system's, on Windows) changed in place.
void setEnvironmentVariable(const std::string& name, const std::string& value);
void unsetEnvironmentVariable(const std::string& name);

class EnvOverride {
public:
    EnvOverride() = default;
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;
    ~EnvOverride() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setEnvironmentVariable(name, *value);
            } else {
                unsetEnvironmentVariable(name);
            }
        }
    }

    EnvOverride& set(const std::string& name, const std::string& value) {
        remember(name);
        setEnvironmentVariable(name, value);
        return *this;
    }
    EnvOverride& unset(const std::string& name) {
        remember(name);
        unsetEnvironmentVariable(name);
        return *this;
    }
    // No proxy from the environment, nor exceptions to one: transfers go straight to their host
    // whatever the machine running the tests has set.
    EnvOverride& withoutProxies() {
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY",
                                 "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            unset(name);
        }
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
