// A stand-in bench, proving no goal: the results lists of the real window over folders of
// 100,000 entries, with a stand-in of the engine that serves the guest's listing pages and file
// reads from memory and from small (640 x 480) JPEG files. The time a real guest takes to read
// its disk, the real engine's pipe and camera-size pictures are not in its figures: it shows
// what the window and the worker cost alone, beside bench_recovery_results_lists, which takes
// the real road. Each case times from the input to the first frame drawn after its effect was
// applied, and takes the longest stall of the UI thread on the way.
#include <stdlib.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvproto/byte_stream.hpp"
#include "qvproto/guest_client.hpp"
#include "qvproto/json_value.hpp"
#include "qvproto/pipe_frame.hpp"
#include "qvwin/base/host_paths.hpp"
#include "qvwin/streams/pipes.hpp"
#include "qvwin/streams/unix_socket.hpp"
#include "tools/bench/bench_exit_cleanup.hpp"
#include "tools/bench/results_lists_window.hpp"

namespace {

using results_bench::folder_entries;
constexpr int kPictureFiles = 24;
constexpr const char* kTarget = "/run/kestrelvane/rescue/nbd0p1";
constexpr const char* kRescuePipe = "\\\\.\\pipe\\KestrelvaneRescueEngine";
constexpr auto kListDirectoryDetailed = static_cast<std::uint16_t>(qvproto::GuestOp::listDirectoryDetailed);
constexpr auto kReadFile = static_cast<std::uint16_t>(qvproto::GuestOp::readFile);
constexpr std::size_t kListingPage = 4096;

// A photo's JPEG as a camera card holds many: 640 x 480, shading with grain (some 60 KB).
std::string write_picture(const std::filesystem::path& folder, int seed) {
    QImage picture(640, 480, QImage::Format_RGB32);
    unsigned grain = static_cast<unsigned>(seed) * 2654435761U + 1;
    for (int y = 0; y < picture.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < picture.width(); ++x) {
            grain = grain * 1103515245U + 12345U;
            const int noise = static_cast<int>((grain >> 16) % 41) - 20;
            line[x] = qRgb(std::clamp(seed * 9 % 128 + x / 5 + noise, 0, 255),
                           std::clamp(60 + y / 3 + noise, 0, 255),
                           std::clamp(seed * 13 % 200 + (x ^ y) % 32 + noise, 0, 255));
        }
    }
    const std::filesystem::path path = folder / ("picture-" + std::to_string(seed) + ".jpg");
    if (!picture.save(QString::fromStdString(path.string()), "JPG", 85))
        qFatal("cannot write %s", path.c_str());
    return path.string();
}

// What the guest holds: the volume's root with two camera folders of 100,000 entries each (ten
// sub-folders, then pictures in pairs of a JPEG and a raw file), the JPEGs being real files.
class GuestFiles {
  public:
    explicit GuestFiles(const std::filesystem::path& folder) {
        for (int i = 0; i < kPictureFiles; ++i) {
            const std::string path = write_picture(folder, i);
            std::ifstream in(path, std::ios::binary);
            pictures_.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        const std::string root = kTarget;
        records_[root] = {form({{"name", "100MEDIA"}, {"path", root + "/100MEDIA"},
                                {"kind", "directory"}, {"mtime", "1700000000.5"}}),
                          form({{"name", "DCIM"}, {"path", root + "/DCIM"},
                                {"kind", "directory"}, {"mtime", "1700000000.5"}})};
        for (const char* name : {"DCIM", "100MEDIA"}) add_camera_folder(root + "/" + name);
    }
    // The listing page at `offset`, as the guest writes it.
    std::string page(const std::string& folder, std::size_t offset) const {
        auto found = records_.find(folder);
        if (found == records_.end()) return {};
        const auto& lines = found->second;
        std::string body;
        const std::size_t end = std::min(lines.size(), offset + kListingPage);
        for (std::size_t i = offset; i < end; ++i) body += lines[i];
        if (end < lines.size()) body += form({{"more", "1"}, {"next_offset", std::to_string(end)}});
        return body;
    }
    std::string read(const std::string& path, std::size_t offset, std::size_t length) const {
        const std::string& bytes = picture_at(path);
        if (offset >= bytes.size()) return {};
        return bytes.substr(offset, length);
    }

  private:
    static std::string form(const qvproto::TextMap& fields) {
        return qvproto::encode_form(fields) + "\n";
    }
    // A JPEG's picture by the number in its name.
    const std::string& picture_at(const std::string& path) const {
        static const std::string none;
        const std::size_t digits = path.rfind("DSC_");
        if (digits == std::string::npos || !path.ends_with(".JPG")) return none;
        return pictures_[std::stoul(path.substr(digits + 4)) % kPictureFiles];
    }
    void add_camera_folder(const std::string& folder) {
        auto& lines = records_[folder];
        lines.reserve(folder_entries);
        for (std::size_t i = 0; i < folder_entries; ++i) {
            const bool is_dir = i % 10000 == 0;
            const std::size_t number = 100000 + (i * 7919) % folder_entries;
            const std::string name = is_dir ? "folder " + std::to_string(number)
                                            : "DSC_" + std::to_string(number) + (i % 2 ? ".NEF" : ".JPG");
            const std::string path = folder + "/" + name;
            std::size_t size = 1000 + (i * 31337) % 8000000;
            if (!is_dir && i % 2 == 0) size = picture_at(path).size();
            qvproto::TextMap fields{{"name", name}, {"path", path},
                                    {"kind", is_dir ? "directory" : "file"},
                                    {"mtime", std::to_string(1600000000 + (i * 104729) % 90000000) + ".25"}};
            if (!is_dir) fields["size"] = std::to_string(size);
            lines.push_back(form(fields));
        }
    }

    std::vector<std::string> pictures_;
    std::map<std::string, std::vector<std::string>> records_;
};

// The rescue engine's pipe as the worker finds it, its guest answering from GuestFiles; every
// other call succeeds with nothing in it.
class EngineStandIn {
  public:
    explicit EngineStandIn(const GuestFiles& files) : files_(files) {
        auto path = qvwin::pipe_socket_path(kRescuePipe);
        if (!path) qFatal("no pipe path");
        auto listening = qvwin::listen_unix(*path, 0666, 16);
        if (!listening) qFatal("cannot serve the engine's pipe");
        listen_fd_ = *listening;
        socket_ = std::make_unique<qvwin::ListeningSocket>(listen_fd_, *path);
        acceptor_ = std::thread([this] {
            for (;;) {
                auto fd = qvwin::accept_unix(listen_fd_);
                if (!fd) return;
                auto peer = std::make_shared<qvwin::PipeConnection>(*fd, true, std::nullopt);
                std::lock_guard lock(mutex_);
                peers_.push_back(peer);
                threads_.emplace_back([this, peer] { serve(*peer); });
            }
        });
    }
    ~EngineStandIn() {
        socket_->shutdown();
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (auto& peer : peers_) peer->shutdown();
        }
        for (auto& thread : threads_) thread.join();
    }

  private:
    void serve(qvwin::PipeConnection& peer) {
        while (auto frame = qvproto::read_pipe_frame(peer)) {
            const qvproto::JsonValue* guest = qvproto::object_get(frame->value, "guestRequest");
            std::string reply = guest ? guest_reply(*guest) : R"({"ok":true,"code":0,"disks":[]})";
            std::string bytes(4, '\0');
            const auto length = static_cast<std::uint32_t>(reply.size() + 1);  // the kind byte too
            std::memcpy(bytes.data(), &length, 4);
            bytes.push_back(static_cast<char>(qvproto::kFrameReply));
            bytes += reply;
            if (!qvproto::write_all(peer, std::as_bytes(std::span(bytes.data(), bytes.size()))))
                return;
        }
    }
    std::string guest_reply(const qvproto::JsonValue& guest) const {
        const auto id = static_cast<std::uint32_t>(qvproto::get_number(guest, "requestID").value_or(0));
        const auto command = static_cast<std::uint16_t>(qvproto::get_number(guest, "command").value_or(0));
        const auto body = qvproto::base64_decode(qvproto::get_text_or_empty(guest, "body"));
        qvproto::TextMap fields =
            qvproto::decode_form(body ? std::string_view(reinterpret_cast<const char*>(body->data()), body->size())
                                      : std::string_view());
        auto number = [&](const char* name) { return std::stoull("0" + fields[name]); };
        std::string answer = "message=ok";
        int flags = 1;
        if (command == kListDirectoryDetailed) {
            answer = files_.page(fields["path"], number("offset"));
        } else if (command == kReadFile) {
            answer = files_.read(fields["path"], number("offset"), number("length"));
            flags = 0;
        }
        const std::vector<std::uint8_t> bytes(answer.begin(), answer.end());
        return R"({"ok":true,"code":0,"guestResponse":{"requestID":)" + std::to_string(id) +
               R"(,"command":)" + std::to_string(command) + R"(,"statusCode":0,"flags":)" +
               std::to_string(flags) + R"(,"body":")" + qvproto::base64_encode(bytes) + "\"}}";
    }

    const GuestFiles& files_;
    int listen_fd_ = -1;
    std::unique_ptr<qvwin::ListeningSocket> socket_;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<qvwin::PipeConnection>> peers_;
    std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
    // `--entries N` anywhere: the camera folders' size (100,000 when not given).
    if (!results_bench::take_entries_argument(argc, argv)) {
        std::printf("%s: --entries takes a folder size of at least 1,000\n", argv[0]);
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    // A private host root: no settings, log, results or engine of the machine's own.
    std::filesystem::path host = std::filesystem::temp_directory_path() /
                                 ("bench-results-lists-" + std::to_string(::getpid()));
    std::filesystem::create_directories(host / "pictures");
    results_bench::clean_up_on_any_exit(host);
    ::setenv("KESTRELVANE_HOST_ROOT", host.c_str(), 1);
    ::setenv("LOCALAPPDATA", (host / "local").c_str(), 1);
    const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 40;
    QGuiApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    {
        GuestFiles files(host / "pictures");
        EngineStandIn engine(files);
        results_bench::Bench bench([](apps::Worker& worker) {
            qvproto::RescueRecord rescue;
            rescue.id = "r1";
            // An image file: a disk's rescue ends when the engine's disk listing, which the
            // stand-in answers with no disks, no longer shows it held.
            rescue.sources = {(std::filesystem::temp_directory_path() / "camera.img").string()};
            worker.state.engine.rescue = rescue;
            auto rows = apps::read_dir_listing(worker, kTarget);
            if (!rows) qFatal("root not read: %s", rows.error().text().c_str());
            auto& listing = worker.state.listing.emplace();
            listing.mount_target = kTarget;
            listing.crumbs = {{"U 盘", ""}, {"DATA", kTarget}};
            listing.rows = std::move(*rows);
        });
        std::printf("STAND-IN (proves no goal): results lists, folders of %zu entries served from "
                    "memory by a stand-in engine, thumbnails made from %d JPEG files of 640 x 480; "
                    "load average %s:\n",
                    folder_entries, kPictureFiles, results_bench::load_average().c_str());
        std::printf("%-46s longest UI stall %5.1f ms over 2 s (no goal: the machine's load alone)\n",
                    "idle window", bench.idle_stall(2000));

        // No volume here: a bare frame stands beside every figure.
        results_bench::run_cases(bench, runs, results_bench::anchors_of(bench, {}, {}));
        std::printf("load average at the end %s; the view was found elsewhere %d times\n",
                    results_bench::load_average().c_str(), bench.moved_views());
    }
    std::filesystem::remove_all(host);
    return 0;
}
