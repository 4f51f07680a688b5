// Loading a platform library that Windows code binds by name at run time.
//
// On this OS a Windows library name maps to a shared object: for "name.dll" the files
// "name.dll" and then "libname.so" are looked for beside the running executable, and then in
// the folder named by KESTRELVANE_WINHOST_LIB_DIR. The first file found is the one loaded.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qvwin {

// Windows error numbers a failed load reports.
inline constexpr std::uint32_t error_mod_not_found = 126;
inline constexpr std::uint32_t error_bad_exe_format = 193;

struct LibraryLoadError {
    std::uint32_t windows_error = error_mod_not_found;
    std::string detail;
};

class LoadedLibrary {
public:
    static std::expected<LoadedLibrary, LibraryLoadError> load(std::string_view windows_name);

    LoadedLibrary(LoadedLibrary&& other) noexcept;
    LoadedLibrary& operator=(LoadedLibrary&& other) noexcept;
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    ~LoadedLibrary();

    // The exported symbol, or nullptr.
    void* symbol(const char* name) const;
    // Gives up ownership: the library then stays loaded for the life of the process.
    void keep_loaded() { handle_ = nullptr; }

private:
    explicit LoadedLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace qvwin
