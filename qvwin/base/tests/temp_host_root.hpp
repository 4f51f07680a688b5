// Test support: a private simulated host root for the duration of one test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qvwin::testing {

class TempHostRoot {
public:
    TempHostRoot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kv-host-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
        ::setenv("KESTRELVANE_HOST_ROOT", path_.c_str(), 1);
    }
    ~TempHostRoot() {
        ::unsetenv("KESTRELVANE_HOST_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempHostRoot(const TempHostRoot&) = delete;
    TempHostRoot& operator=(const TempHostRoot&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // What the host does when it starts: the run folder begins empty.
    void restart_host() const {
        std::error_code ec;
        std::filesystem::remove_all(path_ / "run", ec);
    }

private:
    std::filesystem::path path_;
};

}  // namespace qvwin::testing
