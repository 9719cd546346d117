/*
 * Checks the whole messages of the zip exception types, that each is caught as ZipException, and
 * which minizip status codes checkZipStatus lets pass or turns into BadZipFile or
 * InternalZipError.
 */
#include "support/zip/zip_errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorin::common::cloud {
namespace {

TEST(ZipErrors, MessagesAreWholeAndAllAreZipExceptions) {
    // DamagedArchive keeps only the file name of its path: "/home/ü ser/dl/setup.zip" appears as
    // "setup.zip", while InvalidDirectory keeps the full path.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] { throw BadZipFile(); }, "The zip file is invalid or corrupted"},
        {[] { throw InternalZipError(); }, "Internal zip error"},
        {[] { throw InvalidDirectory("/home/ü ser/Desktop/x"); },
         "Invalid zip directory: /home/ü ser/Desktop/x"},
        {[] { throw BadZipFile("entry a.txt: its CRC does not match its data"); },
         "The zip file is invalid or corrupted: entry a.txt: its CRC does not match its data"},
        {[] { throw DamagedArchive("/home/ü ser/dl/setup.zip", "Internal zip error"); },
         "Damaged archive setup.zip: Internal zip error"},
    };
    for (const auto& [raise, message] : cases) {
        try {
            raise();
            // Reached only if the case returned normally; a type not derived from ZipException
            // escapes the catch and fails the test instead.
            ADD_FAILURE() << "nothing thrown for " << message;
        } catch (const ZipException& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

TEST(ZipErrors, StatusMapping) {
    // 0 OK, -100 end of the entry list, -103 bad zip file, -105 CRC error; -102 parameter
    // error, -104 internal error, -1 I/O error (errno), -3 zlib data error.
    for (const int passes : {0, -100}) {
        // The end of the entry list passes like 0, so a loop over entries may stop on it without
        // an exception.
        EXPECT_NO_THROW(checkZipStatus(passes)) << passes;
    }
    for (const int bad : {-103, -105}) {
        EXPECT_THROW(checkZipStatus(bad), BadZipFile) << bad;
    }
    // A positive status is expected as internal too, like the minizip and zlib error codes listed
    // above.
    for (const int internal : {-102, -104, -1, -3, 1}) {
        EXPECT_THROW(checkZipStatus(internal), InternalZipError) << internal;
    }
}

}  // namespace
}  // namespace quorin::common::cloud
