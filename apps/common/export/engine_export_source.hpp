// The export's source bound to the engine: the guest listing, readFile and hashFile of the
// current rescue.
#pragma once

#include "apps/common/engine_client/engine_session.hpp"
#include "apps/common/export/export_types.hpp"

namespace apps {

class EngineExportSource : public ExportSource {
  public:
    explicit EngineExportSource(EngineSession& session) : session_(session) {}
    std::expected<std::vector<DirEntry>, ReadError> list_directory(
        std::string_view folder) override;
    std::expected<std::string, ReadError> read_range(std::string_view path, std::uint64_t offset,
                                                     std::uint64_t length,
                                                     std::uint32_t timeout_ms) override;
    std::expected<std::string, std::string> hash_file(std::string_view path,
                                                      std::uint32_t timeout_ms) override;
    std::expected<bool, ReadError> disk_answers(std::uint32_t timeout_ms) override;

  private:
    EngineSession& session_;
    // Listings that may be given up run here (see side_session).
    std::optional<EngineSession> listing_;
};

}  // namespace apps
