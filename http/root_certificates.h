#pragma once

// The trusted roots every transfer verifies the server against: the program's own list, not the
// computer's certificate store. libcurl reads trusted roots from a file, so the list is written
// once into a bundle file and every transfer is pointed at it (CURLOPT_CAINFO).
//
// The file's name is derived from the content, so an unchanged list reuses the file already
// written and a changed list gets a file of its own; an existing file of that name is never
// rewritten or checked. Because that trust in an existing file is only sound where nobody else
// can put one, the file lives in a private folder of the user, which must be a real folder (not
// a link) owned by the user and closed to everyone else:
//   - "$XDG_RUNTIME_DIR/quorin" when XDG_RUNTIME_DIR is set, absolute, and names a real folder
//     owned by the user with no access for group or others (the session's own folder, where the
//     bundle outlives the process and later runs reuse it);
//   - otherwise a folder "quorin-XXXXXX" that the process makes with mkdtemp in the temporary
//     folder ($TMPDIR, or /tmp when TMPDIR is unset or cannot hold it) on first use and reuses
//     for all its later transfers; it is removed, with its bundles, by
//     removeProcessBundleFolders(), which static destruction calls too.
// A name in the shared temporary folder that anyone could take first is never used, so another
// user who plants a folder or a link there can neither block the transport nor make it trust
// their certificate authority. When the process's folder is gone or is no longer the one it made
// (replaced, or opened to others), another is made. A file is written under a temporary name and
// renamed into place, so a half-written bundle is never found under the real name.
//
// On Windows the user's temporary folder (GetTempPathW, or the source's) is the user's own, so
// the private folder there has one name, "quorin", and later runs reuse it. It is made with an
// access list of its own, not inherited from the temporary folder: the user is its owner and has
// full control of it and of what is made in it, nobody else has any access. A folder found at
// that name is used only when it is a real folder (no reparse point), owned by the user, and its
// access list grants nobody else a right to change anything in it (the system itself and the
// administrators excepted, who can take over any file anyway); it is held open meanwhile, so
// that it can be neither removed nor renamed. Otherwise the process makes a folder of its own,
// "quorin-" and eight random hexadecimal digits, with the same access list, reused and removed as
// the process folder on Linux. The file is flushed to the disk before it is renamed into place
// (MoveFileExW, replacing, written through).
//
// The bundle: the built-in certificates in their order, followed by the content of
// "trusted-roots.pem" in the program's folder when that file exists and is not empty (for a
// service with a private certificate authority). Line feeds are written as they are.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorin::common::cloud {

struct CaBundleSource {
    // The built-in list.
    std::span<const std::string_view> certificates;
    // Appended when it exists and is not empty; empty path: nothing appended.
    std::filesystem::path extraRootsFile;
    // Where the process's private folder is made when XDG_RUNTIME_DIR cannot be used; empty: the
    // system's temporary folder ($TMPDIR, else /tmp).
    std::filesystem::path tempFolder;

    // builtInRootCertificates(), <program folder>/trusted-roots.pem, the system's folder.
    static CaBundleSource defaults();
};

// Makes sure the bundle file for `source` exists and records its path for caBundlePath().
//
// Throws StorageError, naming the folder and the system's error, with caBundlePath() cleared and
// an ERROR line logged, only when no private folder can be had: XDG_RUNTIME_DIR cannot be used
// and neither can the temporary folder (the source's, else TMPDIR and then /tmp; on Windows the
// source's, else the user's). That is a fault of this machine, never of the network. When only
// the file cannot be written, an ERROR line is logged and the path is still recorded: the
// transport then finds no file there and runs with libcurl's default trust. Safe to call from
// several threads.
void prepareCaBundle(const CaBundleSource& source);
// The same with CaBundleSource::defaults(), or the source set by overrideCaBundleSource().
// Called before every transfer.
void prepareCaBundle();

// Makes prepareCaBundle() use `source` (nullopt: the defaults again). For tests, which trust a
// certificate authority of their own without writing beside the program.
void overrideCaBundleSource(std::optional<CaBundleSource> source);

// The bundle file's path (UTF-8) as the last prepareCaBundle() recorded it; empty before.
std::string caBundlePath();

// Removes the folders this process made in temporary folders, with their bundles, and forgets
// them; a later prepareCaBundle() makes another. Folders made by a parent before a fork, and
// whatever has taken the place of a folder made here, are left alone, and so is the Windows
// folder "quorin", which later runs reuse. For a program that ends
// without static destruction (std::_Exit), which must call it last, when no transfer will start
// any more. Safe to call from several threads.
void removeProcessBundleFolders();

// The pieces of the file name, exposed for the tests.
namespace root_certificates_detail {

// 32 characters of A-Z and 2-7 that begin every bundle file's name.
extern const std::string_view kFileNamePrefix;

// h = 0; for every char c, widened as a signed value: h ^= c + 0x9E3779B9 + (h << 6) + (h >> 2),
// in 32-bit unsigned arithmetic. (Boost's classic hash_range over chars on a 32-bit platform.)
std::uint32_t textDigest(std::string_view text);

// kFileNamePrefix followed by the digest of the decimal digests of `texts` written one after
// another. Decimals come from boost::lexical_cast, so they follow the digit grouping of the
// global locale if it has one.
std::string bundleFileName(std::span<const std::string_view> texts);

}  // namespace root_certificates_detail
}  // namespace quorin::common::cloud
