#include "tests/test_util/test_user.h"

#include <cstdlib>

#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace fs = std::filesystem;

TestUser::TestUser(fs::path home)
    : home_(std::move(home)), openedLog_(home_.parent_path() / "xdg-open.log") {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                             "DISPLAY", "WAYLAND_DISPLAY"}) {
        env_.unset(name);
    }
    // The most common desktop setting, on a machine that has generated only C.UTF-8 (the test
    // set-up never generates en_US): every run must cope with a locale that does not exist.
    env_.unset("LC_ALL").unset("LC_CTYPE").unset("LC_MESSAGES");
    env_.set("HOME", home_.string()).set("LANGUAGE", "en_US").set("LANG", "en_US.UTF-8");
    const fs::path bin = home_.parent_path() / "xdg-bin";
    fs::create_directories(home_);
    fs::create_directories(bin);
    writeFile(bin / "xdg-open",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + openedLog_.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all, fs::perm_options::add);
    const char* path = std::getenv("PATH");
    env_.set("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
}

fs::path TestUser::downloadFolder(const std::string& refid) const {
    return home_ / ".local/share/Temp" / ("quorin_dl" + refid);
}

std::vector<fs::path> TestUser::installerFolders() const {
    std::vector<fs::path> found;
    if (fs::exists(home_ / "Desktop")) {
        for (const auto& item : fs::directory_iterator(home_ / "Desktop")) {
            found.push_back(item.path());
        }
    }
    return found;
}

std::string TestUser::opened() const {
    return fs::exists(openedLog_) ? readFile(openedLog_) : "";
}

}  // namespace quorin::test
