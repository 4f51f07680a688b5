// Benchmark support: an engine serving its pipe in this process, in a private host root that
// goes when the object goes.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "engine/core/engine_state.hpp"
#include "engine/core/pipe_server.hpp"
#include "qvwin/service/engine_log.hpp"

class BenchEngineHost {
  public:
    BenchEngineHost(const char* name, bool rescue) {
        std::string pattern = std::string("/tmp/kv-bench-") + name + "-XXXXXX";
        host_ = ::mkdtemp(pattern.data());
        ::setenv("KESTRELVANE_HOST_ROOT", host_.c_str(), 1);
        ::setenv("KESTRELVANE_LISTED_DISKS_ONLY", "1", 1);
        auto log = qvwin::open_engine_log(host_ / "data", false);
        engine_ = engine::engine_core_new(rescue, log, host_ / "data", host_, true);
        server_ = std::thread([this] { (void)engine::serve_pipe(engine_, stop_); });
    }
    ~BenchEngineHost() {
        stop_.store(true);
        server_.join();
        std::error_code ec;
        std::filesystem::remove_all(host_, ec);
    }
    BenchEngineHost(const BenchEngineHost&) = delete;
    BenchEngineHost& operator=(const BenchEngineHost&) = delete;

  private:
    std::filesystem::path host_;
    std::shared_ptr<engine::EngineState> engine_;
    std::atomic<bool> stop_{false};
    std::thread server_;
};
