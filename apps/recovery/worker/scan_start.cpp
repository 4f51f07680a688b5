#include "apps/recovery/worker/scan_start.hpp"

#include <system_error>

#include "apps/common/display_format.hpp"
#include "apps/common/translation.hpp"

namespace apps {

std::string_view scan_mode_of(int method) {
    if (method == kRecoverDeleted) return "undelete";
    if (method == kDeepScan) return "carve";
    return "partitions";
}

bool is_error21_message(std::string_view message) {
    return message.find("(error 21") != std::string_view::npos;
}

std::string rescue_refusal_text(std::string_view reason, std::string_view message) {
    if (reason == "workspaceOnSource")
        return std::string(tr("结果不能放在正在恢复的这块盘上，请选另一块盘。"));
    if (reason == "notReady" || is_error21_message(message))
        return std::string(tr("这块盘仍未就绪（Windows 错误 21）。若开启了硬件密码保护，请先用官方软件解锁；"
                              "否则请换一个 USB 接口或数据线再试。"));
    return std::string(message);
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    std::filesystem::path ca = std::filesystem::weakly_canonical(a, ec);
    if (ec) ca = a.lexically_normal();
    std::filesystem::path cb = std::filesystem::weakly_canonical(b, ec);
    if (ec) cb = b.lexically_normal();
    // A trailing separator leaves an empty last piece; it names the same folder.
    if (!ca.has_filename()) ca = ca.parent_path();
    if (!cb.has_filename()) cb = cb.parent_path();
    return ca == cb;
}

bool same_rescue(const std::optional<qvproto::RescueRecord>& rescue, std::string_view source,
                 const std::filesystem::path& results_folder) {
    return rescue && rescue->sources.size() == 1 && rescue->sources.front() == source &&
           same_folder(rescue->host_share_path, results_folder);
}

std::string source_label(const std::optional<std::string>& display_name, std::string_view source) {
    if (display_name) return *display_name;
    std::string name = std::filesystem::path(source).filename().string();
    if (!name.empty()) return name;
    return std::string(tr("磁盘镜像"));
}

std::uint64_t source_size(const qvproto::DiskRecord* disk, std::string_view source) {
    if (disk != nullptr) return disk->size_bytes;
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(source, ec);
    return ec ? 0 : size;
}

GuestFields scan_job_fields(std::string_view mode, std::string_view device,
                            std::string_view guest_image, std::string_view types,
                            std::uint64_t source_bytes) {
    if (mode == "partitions")
        return {{"kind", "signature_scan"},
                {"device", std::string(device)},
                {"start", "0"},
                {"length", std::to_string(source_bytes)}};
    return {{"kind", "recover"},
            {"mode", std::string(mode)},
            {"device", std::string(device)},
            {"image", std::string(guest_image)},
            {"types", std::string(types)}};
}

std::string scan_status_text(std::string_view mode, std::string_view label) {
    if (mode == "undelete") return format_translated("正在找回 {0} 上误删的文件…", label);
    if (mode == "carve") return format_translated("正在深度扫描 {0}…", label);
    return format_translated("正在查找 {0} 上丢失的分区…", label);
}

std::string scan_detail_text(std::string_view mode, const std::array<bool, 5>& categories,
                             std::string_view label, std::string_view results_folder,
                             std::optional<std::uint64_t> free_bytes, std::uint64_t source_bytes) {
    static constexpr std::array<std::string_view, 5> kCategoryNames = {"照片", "视频", "音乐", "文档",
                                                                      "压缩包"};
    std::string detail;
    if (mode == "carve") {
        std::string chosen;
        for (std::size_t i = 0; i < categories.size(); ++i) {
            if (!categories[i]) continue;
            if (!chosen.empty()) chosen += "、";
            chosen += tr(kCategoryNames[i]);
        }
        detail = format_translated("要找：{0} · 只读读取 {1}，结果写到 {2}", chosen, label, results_folder);
    } else {
        detail = format_translated("只读读取 {0}，结果写到 {1}", label, results_folder);
    }
    if (mode != "partitions" && free_bytes && *free_bytes > 0 && *free_bytes < source_bytes)
        detail += format_translated(
            "。注意：结果所在的磁盘只剩 {0}，比这块盘（{1}）小，找到的文件多时可能放不下；快满时扫描会停下，"
            "已经找到的文件保留。下次可以在磁盘卡片的“结果放在 · 选择…”换一个空间更大的文件夹。",
            format_size(*free_bytes), format_size(source_bytes));
    return detail;
}

}  // namespace apps
