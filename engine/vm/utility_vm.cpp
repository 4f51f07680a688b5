/*
 * Runs the life of a utility VM: creating and starting it, connecting to the agent inside,
 * checking on it and stopping it. A start goes through fixed stages: create the system, grant it
 * its files, attach the console reader, start, connect, then exchange prepareStorage and status. A
 * failure after creation takes back what was done so far and returns a text for the user. The
 * UtilityVm carries the system handle, the granted paths, the runtime id and the guest connection,
 * which the later calls share.
 */
#include "engine/vm/utility_vm.hpp"

#include <charconv>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "engine/vm/console_capture.hpp"
#include "qvproto/guest_replies.hpp"
#include "qvproto/try.hpp"
#include "qvproto/utf8.hpp"
#include "qvwin/compute/hcs_json_text.hpp"
#include "qvwin/registry/hklm_reader.hpp"
#include "qvwin/registry/registry.hpp"
#include "qvwin/service/service_shell.hpp"
#include "qvwin/base/system_helpers.hpp"

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;

// Pause between starting the vmcompute service and the second attempt to create the system.
constexpr std::chrono::milliseconds kComputeServiceSettle{300};
// Limit for connections opened beside the VM's own one; the first connection uses the caller's
// guest_deadline instead.
constexpr std::chrono::seconds kExtraConnectionDeadline{5};
// How long a VM that ended may take to hand its console's last bytes to the log.
constexpr std::chrono::seconds kConsoleEndWait{2};
constexpr std::size_t kConsoleLinesLogged = 20;

qvwin::HklmReader host_registry() {
    return {[](std::string_view key) { return qvwin::hklm_key_exists(key); },
            [](std::string_view key, std::string_view value) {
                return qvwin::read_hklm_text(key, value);
            }};
}

// Based on the steady clock, so a change of the system time doesn't distort the durations in the
// log.
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// {"a", "b"} with " | " gives "a | b". The separator depends on `out` being non-empty, so empty
// texts at the front leave no separator behind.
std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (const std::string& text : texts) {
        if (!out.empty()) out += separator;
        out += text;
    }
    return out;
}

// The user text and code when the HRESULT names a virtualization problem, else `text` alone.
VmStartError start_error(std::string text, std::optional<qvwin::Hresult> hresult) {
    // A recognized problem replaces `text` entirely, so callers log the technical text before they
    // come here.
    if (hresult) {
        if (auto problem = qvwin::virtualization_problem(*hresult, host_registry()))
            return {std::string(problem->text), problem->code};
    }
    return {std::move(text), std::nullopt};
}

// Terminates and closes the system and revokes every grant, ignoring the results.
void undo_start(UtilityVm& vm) {
    // The system ends before its grants go, so no running VM loses access to files it uses.
    // `granted` holds only paths whose grant succeeded, which makes this usable after a partial
    // start.
    vm.system.terminate_and_close();
    for (const std::string& path : vm.granted) qvwin::hcs_revoke_vm_access(*vm.api, vm.id, path);
}

// For failures once the guest is connected: besides undoing the start it closes that connection.
// The result has no problem code, as these errors come from the guest and not from an HRESULT.
VmStartError undone(UtilityVm& vm, std::string text) {
    undo_start(vm);
    vm.guest.close();
    return {std::move(text), std::nullopt};
}

// True once the compute system reports that it stopped; a failed query tells nothing.
bool reported_stopped(UtilityVm& vm) {
    auto properties = vm.system.properties(kPropertiesQuery);
    if (!properties) return false;
    auto state = qvwin::json_text_member(*properties, "State");
    return state && *state == "Stopped";
}

// What a VM that ended before its agent answered wrote last: a panic or a failed init says why.
void log_console_end(qvwin::EngineLog& log, const std::string& vm_id,
                     const std::filesystem::path& console_log, std::future<void>& console_ended) {
    // Gives the console thread time to write its last bytes before the file is read. The wait is
    // bounded and its outcome ignored: after two seconds, whatever the file holds is logged.
    console_ended.wait_for(kConsoleEndWait);
    qvwin::log_line(
        log,
        fmt::format("VM {} stopped before LinuxVellum answered; the end of its console:", vm_id));
    for (const std::string& line : console_last_lines(console_log, kConsoleLinesLogged))
        qvwin::log_line(log, fmt::format("  console: {}", line));
}

// Prefers the RuntimeId the compute service reports. If the query fails, or the member is absent
// or malformed, the VM's own id is used, and an all-zero GUID if that can't be parsed either.
qvwin::GUID runtime_id_of(UtilityVm& vm) {
    if (auto properties = vm.system.properties(kPropertiesQuery)) {
        if (auto text = qvwin::json_text_member(*properties, "RuntimeId")) {
            if (auto guid = qvwin::parse_guid_hex(*text)) return *guid;
        }
    }
    return qvwin::parse_guid_hex(vm.id).value_or(qvwin::GUID{});
}

// Creates the system, with one further try after starting the vmcompute service when the HRESULT
// points to a virtualization problem. Other failures, and a service that can't be started, keep
// the first result.
std::expected<HCS_SYSTEM, VmStartError> create_system(
    const VmSpec& inputs, const std::shared_ptr<qvwin::EngineLog>& log) {
    std::vector<std::string> errors;
    auto created = vm_document(inputs, errors);
    if (!created && created.error().hresult_known &&
        qvwin::is_virtualization_error(created.error().hresult, host_registry())) {
        qvwin::log_line(
            *log,
            fmt::format(
                "HcsCreateComputeSystem returned 0x{:08X}; attempting to start vmcompute service",
                static_cast<std::uint32_t>(created.error().hresult)));
        if (qvwin::start_service("vmcompute")) {
            std::this_thread::sleep_for(kComputeServiceSettle);
            // This call replaces the contents of `errors`, so the text joined below tells of the
            // last round only.
            created = vm_document(inputs, errors);
        }
    }
    if (created) return *created;
    std::string text = fmt::format("HcsCreateComputeSystem failed: {}", joined(errors, " | "));
    qvwin::log_line(*log, text);
    // Passed on only when known, so that an unset code is never looked up as a virtualization
    // problem.
    std::optional<qvwin::Hresult> hresult;
    if (created.error().hresult_known) hresult = created.error().hresult;
    return std::unexpected(start_error(std::move(text), hresult));
}

}  // namespace

// An unknown host count (0) gives 2; otherwise the host's count up to 4, so 1 gives 1 and 16 gives
// 4.
std::uint32_t vm_processor_count(std::uint32_t host_count) {
    if (host_count == 0) return 2;
    return std::min<std::uint32_t>(host_count, 4);
}

// Reads the protocol version strictly: "2" and "+2" give 2, while a missing field, "2x", "-2" or a
// number too large for 32 bits gives 1. Since start_utility_vm demands at least 2, unreadable
// versions are refused like old ones.
std::uint32_t guest_api_version(const qvproto::TextMap& status_fields) {
    auto text = qvproto::text_map_get(status_fields, qvproto::status_set::api_version);
    if (!text) return 1;
    std::string_view digits(*text);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 1;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // `end` must reach the end of the text, as from_chars stops without an error at the first
    // character that is no digit.
    if (ec != std::errc() || end != digits.data() + digits.size()) return 1;
    return value;
}

// On success the VM is running, its agent has answered and the status fields are filled in;
// stop_utility_vm ends it. On failure after creation, the system is closed and its grants are
// revoked before the error is returned.
std::expected<std::shared_ptr<UtilityVm>, VmStartError> start_utility_vm(
    const std::shared_ptr<const qvwin::HcsApi>& api, const GuestImages& images,
    const VmStartOptions& options, const std::shared_ptr<qvwin::EngineLog>& log) {
    const auto t0 = Clock::now();
    VmSpec inputs;
    inputs.api = api;
    inputs.id = qvwin::format_guid(qvwin::random_guid());
    inputs.images = images;
    inputs.console_pipe = console_pipe_name(inputs.id);
    inputs.memory_mb = options.memory_mb;
    inputs.processors = vm_processor_count(qvwin::logical_processor_count());
    inputs.host_share = options.host_share;

    auto created = create_system(inputs, log);
    KV_TRY(created);
    // From here on a compute system exists, so every failing return has to pass through undo_start
    // or undone.
    auto vm = std::make_shared<UtilityVm>(inputs.id, api, *created);

    std::vector<std::filesystem::path> to_grant{images.kernel, images.initrd};
    if (options.host_share) to_grant.push_back(options.host_share->folder);
    for (const auto& path : to_grant) {
        std::string text = qvproto::utf8_lossy(path.string());
        auto granted = qvwin::hcs_grant_vm_access(*api, vm->id, text);
        if (!granted) {
            undo_start(*vm);
            return std::unexpected(
                VmStartError{fmt::format("granting the VM access to {} failed: {}", text,
                                         granted.error().display()),
                             std::nullopt});
        }
        // Recorded only after the grant succeeded, and in the same text form, so the later revoke
        // names exactly the path that was granted.
        vm->granted.push_back(std::move(text));
    }

    // Begun before the system starts, so that the reader is already at work when the kernel writes
    // its first lines.
    std::future<void> console_ended =
        start_console_thread(inputs.console_pipe, options.console_log, log);

    if (auto started = vm->system.start(); !started) {
        std::string text =
            fmt::format("HcsStartComputeSystem failed: {}", started.error().display());
        qvwin::log_line(*log, text);
        undo_start(*vm);
        return std::unexpected(start_error(std::move(text), started.error().hresult));
    }

    // Must be set before connect_guest, which finds the VM by this id; later connections use it as
    // well.
    vm->runtime_id = runtime_id_of(*vm);
    qvwin::log_line(*log, fmt::format("VM {} started in {:.2f} s (runtime {}, {} MB, {} CPUs)",
                                      vm->id, seconds_since(t0), qvwin::format_guid(vm->runtime_id),
                                      inputs.memory_mb, inputs.processors));

    // A guest that dies (a panic, a failed init) is not waited for until the deadline.
    bool stopped = false;
    // The callback returns false to give up early. It also sets `stopped`, which afterwards tells
    // a VM that ended from one that just didn't answer in time. A failed query counts as not
    // stopped, so the wait goes on.
    auto connected = connect_guest(vm->runtime_id, options.guest_deadline,
                                   [&] { return !(stopped = reported_stopped(*vm)); });
    if (!connected) {
        // Only for a VM that ended: the console of one still running has no end to wait for.
        if (stopped) log_console_end(*log, vm->id, options.console_log, console_ended);
        undo_start(*vm);
        return std::unexpected(VmStartError{
            fmt::format("LinuxVellum did not answer: {}", connected.error().to_string()),
            std::nullopt});
    }
    vm->guest = std::move(*connected);
    qvwin::log_line(*log, fmt::format("LinuxVellum connected after {:.2f} s", seconds_since(t0)));

    const qvproto::TextMap prepare_form{{"lvm", "0"}, {"policy", options.policy}, {"zfs", "0"}};
    auto prepared = vm->guest.exchange(qvproto::new_guest_request(
        static_cast<std::uint16_t>(qvproto::GuestOp::prepareStorage), prepare_form));
    // A VM without disks yet has nothing to prepare: the agent answers that with success.
    if (!prepared)
        return std::unexpected(
            undone(*vm, fmt::format("prepareStorage failed: {}", prepared.error().to_string())));

    auto status = vm->guest.exchange(qvproto::new_guest_request(
        static_cast<std::uint16_t>(qvproto::GuestOp::status), qvproto::Bytes{}));
    if (!status)
        return std::unexpected(
            undone(*vm, fmt::format("status failed: {}", status.error().to_string())));
    // Kept in the VM for later use as well as for the version check below.
    vm->status_fields = qvproto::parse_form_body(*status);

    const std::uint32_t protocol = guest_api_version(vm->status_fields);
    if (protocol < 2) {
        return std::unexpected(undone(
            *vm, fmt::format("the guest does not serve several drives (protocol {})", protocol)));
    }
    return vm;
}

// Tolerates passing query failures: two in a row still count as running, the third returns false,
// and a successful query resets the count. An answer without a State counts as running; any state
// other than "Running" does not.
bool vm_is_running(UtilityVm& vm) {
    if (vm.system.is_closed()) return false;
    auto properties = vm.system.properties(kPropertiesQuery);
    // fetch_add returns the count before the increment, hence the + 1: the third failure in a row
    // gives 3 < 3, which is false.
    if (!properties) return vm.failed_queries.fetch_add(1) + 1 < 3;
    vm.failed_queries.store(0);
    auto state = qvwin::json_text_member(*properties, "State");
    return !state || *state == "Running";
}

// Can be called again: once the system is closed it returns at once, so the grants aren't revoked
// twice.
void stop_utility_vm(UtilityVm& vm) {
    if (vm.system.is_closed()) return;
    vm.system.terminate_and_close();
    for (const std::string& path : vm.granted) qvwin::hcs_revoke_vm_access(*vm.api, vm.id, path);
}

// Hands over the lock and the connection by reference along with the runtime id, which is what
// reopening a connection to the same VM takes.
std::expected<qvproto::GuestMessage, qvproto::GuestError> vm_guest_request(
    UtilityVm& vm, const qvproto::GuestMessage& request) {
    return exchange_reopening(vm.guest_lock, vm.guest, vm.runtime_id, request);
}

// The new connection belongs to the caller and leaves the VM's own connection and its lock
// untouched. No check for a stopped VM is passed, so only the deadline limits the wait.
std::expected<GuestConnection, std::string> open_guest_connection(const UtilityVm& vm) {
    auto connected = connect_guest(vm.runtime_id, kExtraConnectionDeadline);
    if (!connected) return std::unexpected(connected.error().to_string());
    return std::move(*connected);
}

}  // namespace engine
