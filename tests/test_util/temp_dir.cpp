/*
 * Makes a uniquely named, owner-only folder under the system temporary folder and removes it with
 * everything in it on destruction. readFile and writeFile move whole files as binary strings,
 * throwing std::runtime_error on failure.
 */
#include "tests/test_util/temp_dir.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace quorin::test {

TempDir::TempDir() {
    // create_directory makes the folder or reports that the name is taken: a fresh one each time.
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        // %08x pads the random value to eight hex digits, e.g. quorin-test-0000beef.
        std::snprintf(name, sizeof name, "quorin-test-%08x", random());
        const std::filesystem::path path = std::filesystem::temp_directory_path() / name;
        if (std::filesystem::create_directory(path)) {
            // Replaces the mode with owner read, write and execute only.
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
            path_ = path;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors are ignored so the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Checked after writing, so both a failed open and a failed write throw.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace quorin::test
