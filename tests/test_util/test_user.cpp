#include "tests/test_util/test_user.h"

#include "tests/test_util/temp_dir.h"

namespace quorin::test {
namespace fs = std::filesystem;

TestUser::TestUser(fs::path home)
    : home_(std::move(home)), opener_(home_.parent_path() / "xdg-bin") {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                             "DISPLAY", "WAYLAND_DISPLAY"}) {
        env_.unset(name);
    }
    // The most common desktop setting, on a machine that has generated only C.UTF-8 (the test
    // set-up never generates en_US): every run must cope with a locale that does not exist.
    env_.unset("LC_ALL").unset("LC_CTYPE").unset("LC_MESSAGES");
    env_.set("HOME", home_.string()).set("LANGUAGE", "en_US").set("LANG", "en_US.UTF-8");
    fs::create_directories(home_);
    env_.set("PATH", opener_.searchPath());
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

std::string TestUser::opened() const { return opener_.opened(); }

}  // namespace quorin::test
