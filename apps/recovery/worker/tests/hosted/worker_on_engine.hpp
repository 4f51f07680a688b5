// The worker against the real rescue engine, hosted VM and guest agent: the engine's rescue
// fixture, the worker's harness, and disks plugged into and out of the simulated host.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/tests/env_guard.hpp"
#include "apps/recovery/worker/tests/worker_harness.hpp"
#include "engine/core/tests/hosted/rescue_engine.hpp"

namespace apps::testing {

class WorkerOnEngine : public engine::testing::RescueEngine {
  protected:
    void SetUp() override { env_.set("LOCALAPPDATA", (host_.path() / "local").string()); }
    void TearDown() override {
        worker_.reset();
        RescueEngine::TearDown();
    }

    void start_worker(std::vector<std::string> image_paths = {},
                      std::function<void(Worker&)> prepare = {}) {
        worker_.emplace(updates_, answers_, clock_, std::move(image_paths), std::move(prepare));
    }
    void send(WorkerCommand command) { worker_->send(std::move(command)); }

    // The image as \\.\PhysicalDriveN of the host; gone again with unplug_disk.
    std::string plug_disk(unsigned number, const std::filesystem::path& image) {
        std::filesystem::create_directories(host_.path() / "disks");
        std::filesystem::create_symlink(image, disk_link(number));
        return "\\\\.\\PhysicalDrive" + std::to_string(number);
    }
    void unplug_disk(unsigned number) {
        std::error_code ec;
        std::filesystem::remove(disk_link(number), ec);
    }
    std::filesystem::path disk_link(unsigned number) const {
        return host_.path() / "disks" / ("disk" + std::to_string(number));
    }

    // Results go to a folder of the host root; the disk of row `row` is opened read-only
    // with the start of the read-only method, as the user does. The listing of its volume
    // (the only one) once it is open.
    std::optional<update::ShowListing> open_read_only(std::size_t row) {
        const auto results = host_.path() / "results";
        std::filesystem::create_directories(results);
        answers_.folder = results.string();
        const auto mark = updates_.mark();
        send(command::ChooseWorkspace{});
        send(command::SelectDisk{row});
        send(command::Start{3, {}});
        return updates_.wait_for<update::ShowListing>(
            mark, [](const update::ShowListing& l) { return l.crumbs.size() == 2; }, 60s);
    }

    // Lets the idle disk listing run at the next wait (it runs once 3 s have passed).
    void let_disks_refresh() { clock_.advance(std::chrono::seconds(4)); }

    std::string app_log() const { return engine::testing::file_text(*app_data_dir() / "app.log"); }

    EnvGuard env_;
    UpdateLog updates_;
    PickerAnswers answers_;
    FakeClock clock_;
    std::optional<WorkerRun> worker_;
};

}  // namespace apps::testing
