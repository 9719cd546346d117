#pragma once

// A run could not store what it must: too little free space, a write that failed, a file the
// file system refused. Its message is the short reason shown to the user (which folder or file,
// which error), so it names paths and sizes but never a secret.

#include <stdexcept>
#include <string>

namespace quorin::common::cloud {

class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quorin::common::cloud
