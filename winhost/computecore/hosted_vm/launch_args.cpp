/*
 * Turns the launcher's arguments into a LaunchArgs, or into nothing at the first one it cannot
 * accept. They are read left to right as a flag and its value, with --share taking three values
 * more. A read-only file attaches to a share already parsed, so its flag must come after that
 * share's. A repeated single-valued flag keeps the last value.
 */
#include "winhost/computecore/hosted_vm/launch_args.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace hosted_vm {
namespace {

// The whole text must be a number that fits an unsigned: "512" passes, while "", "-1", "512M" and
// "4294967296" fail.
bool parse_number(std::string_view digits, unsigned& number) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

std::optional<LaunchArgs> parse_launch_args(int argc, char** argv) {
    LaunchArgs args;
    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        // Steps the loop's own i: for --share at i = 1, its four values leave i at 5, and the loop
        // goes on at 6.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = value();
        if (v == nullptr) return std::nullopt;
        if (flag == "--vm-dir")
            args.vm_dir = v;
        else if (flag == "--initrd")
            args.initrd = v;
        else if (flag == "--cmdline")
            args.cmdline = v;
        else if (flag == "--console")
            args.console = v;
        else if (flag == "--kernel")
            args.kernel = v;
        else if (flag == "--memory") {
            if (!parse_number(v, args.memory_mb)) return std::nullopt;
        } else if (flag == "--processors") {
            if (!parse_number(v, args.processors) || args.processors == 0) return std::nullopt;
        } else if (flag == "--share") {
            const char* folder = value();
            const char* mode = value();
            const char* port = value();
            if (folder == nullptr || mode == nullptr || port == nullptr) return std::nullopt;
            unsigned number = 0;
            if (!parse_number(port, number)) return std::nullopt;
            args.shares.push_back(Share{v, folder, std::string_view(mode) == "ro", number});
        } else if (flag == "--read-only-file") {
            const char* path = value();
            if (path == nullptr) return std::nullopt;
            // Where two shares have the same name, the first gets the file.
            auto share = std::find_if(args.shares.begin(), args.shares.end(),
                                      [&](const Share& s) { return s.name == v; });
            if (share == args.shares.end()) return std::nullopt;
            share->read_only_files.emplace_back(path);
        } else {
            return std::nullopt;
        }
    }
    if (args.vm_dir.empty() || args.initrd.empty()) return std::nullopt;
    return args;
}

std::uint64_t vm_memory_bytes(const LaunchArgs& args) {
    constexpr std::uint64_t kDefaultMb = 1024;
    // Widened before the shift: 4096 MB is 2^32 bytes, which would wrap to 0 in 32 bits.
    return static_cast<std::uint64_t>(args.memory_mb != 0 ? args.memory_mb : kDefaultMb) << 20;
}

}  // namespace hosted_vm
