#pragma once

// Standard error of the whole process, where the service's pieces log, sent to a temporary file
// for one test and put back afterwards.

#include <unistd.h>

#include <cstdio>
#include <string>

namespace quorin::test {

class CapturedStderr {
  public:
    CapturedStderr() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~CapturedStderr() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    // Everything written so far.
    std::string text() const {
        std::string content;
        char buffer[4096];
        for (;;) {
            const ssize_t got =
                ::pread(::fileno(file_), buffer, sizeof buffer, static_cast<off_t>(content.size()));
            if (got <= 0) {
                return content;
            }
            content.append(buffer, static_cast<std::size_t>(got));
        }
    }
    std::size_t count(const std::string& part) const {
        const std::string all = text();
        std::size_t found = 0;
        for (std::size_t at = all.find(part); at != std::string::npos;
             at = all.find(part, at + 1)) {
            ++found;
        }
        return found;
    }

  private:
    std::FILE* file_;
    int saved_;
};

}  // namespace quorin::test
