/*
 * Finds a shared object for a Windows library name, opens it and owns the handle. `load` tries
 * both file names in one folder before going to the next, and the object closes the library when
 * it goes unless `keep_loaded` was called.
 */
#include "qvwin/compute/library_loader.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace qvwin {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> candidate_folders() {
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // If the link can't be read, this folder is left out and the search goes on.
    if (!ec) folders.push_back(exe.parent_path());
    // An empty value counts as unset; as a folder it would make the file names relative to the
    // current directory.
    if (const char* dir = std::getenv("KESTRELVANE_WINHOST_LIB_DIR"); dir != nullptr && *dir != '\0')
        folders.emplace_back(dir);
    return folders;
}

std::vector<std::string> candidate_file_names(std::string_view windows_name) {
    std::vector<std::string> names{std::string(windows_name)};
    std::string_view stem = windows_name;
    // `computecore.dll` gives `libcomputecore.so`. The ending is compared case-sensitively, so
    // `X.DLL` keeps it and gives `libX.DLL.so`.
    if (stem.size() > 4 && stem.substr(stem.size() - 4) == ".dll") stem.remove_suffix(4);
    names.push_back("lib" + std::string(stem) + ".so");
    return names;
}

}  // namespace

std::expected<LoadedLibrary, LibraryLoadError> LoadedLibrary::load(std::string_view windows_name) {
    for (const fs::path& folder : candidate_folders()) {
        for (const std::string& name : candidate_file_names(windows_name)) {
            fs::path file = folder / name;
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) continue;
            // RTLD_NOW makes an unresolved symbol fail here and not at a later call.
            void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                const char* why = dlerror();
                // A file that exists but can't be opened ends the search with 193; later
                // candidates are not tried.
                return std::unexpected(LibraryLoadError{error_bad_exe_format, why != nullptr ? why : file.string()});
            }
            return LoadedLibrary(handle);
        }
    }
    return std::unexpected(LibraryLoadError{error_mod_not_found, std::string(windows_name) + " not found"});
}

// The source is left null, so its destructor doesn't close the library now owned here.
LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
    // Without this check, moving an object onto itself would close the library and keep the stale
    // handle.
    if (this != &other) {
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

LoadedLibrary::~LoadedLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
}

void* LoadedLibrary::symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

}  // namespace qvwin
