/*
 * Turns a JSON document into a VmConfig, or into a Failure that describes the first problem met.
 * parse_vm_document checks the root and the schema version, then hands sub-objects to
 * read_chipset, read_topology and read_devices, which fill the same config in turn. Each level
 * refuses unknown members first, then fetches the known ones with a type check, then looks at
 * their values. A Reader carries the dotted path of the current level for the messages. The config
 * is returned only after the last step, so a refused document never yields a half-filled one.
 */
#include "winhost/computecore/vm_document.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "qvproto/try.hpp"
#include "winhost/computecore/host_paths.hpp"

namespace computecore {
namespace {

using nlohmann::json;

// Bad syntax, a wrong type and a bad value share this one code; only the message tells them apart.
Failure refused(std::string message) { return Failure{hcs_e_invalid_json, std::move(message)}; }

// The object member `key` of `object`, checked with `valid`; nothing when absent.
using Check = bool (*)(const json&);
bool is_object(const json& v) { return v.is_object(); }
bool is_string(const json& v) { return v.is_string(); }
bool is_bool(const json& v) { return v.is_boolean(); }
// The parser stores 5 as unsigned, -1 as signed and 5.0 as floating point, so the last two are
// refused and no later get of a count meets a negative number.
bool is_count(const json& v) { return v.is_number_unsigned(); }
bool is_array(const json& v) { return v.is_array(); }

// Holds only the path prefix, not the JSON, so each call is given the object it works on. The
// prefix is empty at the root and otherwise ends in a dot, which lets a key be appended directly.
class Reader {
public:
    explicit Reader(std::string path) : path_(std::move(path)) {}

    // A returned value means refusal and nullopt means that all members are known, the reverse of
    // the std::expected results elsewhere here.
    std::optional<Failure> only(const json& object, std::initializer_list<std::string_view> known) const {
        for (const auto& item : object.items()) {
            if (std::find(known.begin(), known.end(), item.key()) == known.end())
                return refused("unknown member " + path_ + item.key());
        }
        return std::nullopt;
    }

    // Three outcomes: a pointer to the member, nullptr when an optional one is absent, or a
    // Failure. A member written as JSON null counts as present and so fails its type check. The
    // pointer leads into the parsed document and must not outlive it.
    std::expected<const json*, Failure> member(const json& object, const char* key, Check valid,
                                               bool required) const {
        auto found = object.find(key);
        if (found == object.end()) {
            if (required) return std::unexpected(refused("missing member " + path_ + key));
            return nullptr;
        }
        if (!valid(*found)) return std::unexpected(refused("wrong type of member " + path_ + key));
        return &*found;
    }

    // From the root, in("VirtualMachine").in("Chipset") gives the prefix
    // "VirtualMachine.Chipset.".
    Reader in(const char* key) const { return Reader(path_ + key + "."); }

private:
    std::string path_;
};

// Declares var in the caller's scope, so it cannot be the body of an unbraced if. With required
// false, var may be null and has to be tested before use.
#define KV_TRY_MEMBER(var, reader, object, key, check, required) \
    const json* var = KV_TRY((reader).member((object), (key), (check), (required)))

// The variadic part keeps the commas between the keys together as one initializer list. The hidden
// return needs an enclosing function whose std::expected has Failure as its error type.
#define KV_TRY_ONLY(reader, object, ...) \
    if (auto unknown = (reader).only((object), {__VA_ARGS__})) return std::unexpected(*unknown)

// Accepts 32 hex digits of either case plus 4 hyphens, grouped 8-4-4-4-12, without braces.
bool is_guid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters: isxdigit is undefined for a negative char, which a non-ASCII byte can
        // be.
        if (hyphen ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    }
    return true;
}

bool is_share_name(std::string_view name) {
    // The empty test is needed because all_of is true for an empty range.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    });
}

std::expected<void, Failure> read_chipset(const Reader& r, const json& chipset, VmConfig& config) {
    KV_TRY_ONLY(r, chipset, "LinuxKernelDirect");
    KV_TRY_MEMBER(direct, r, chipset, "LinuxKernelDirect", is_object, true);
    Reader d = r.in("LinuxKernelDirect");
    KV_TRY_ONLY(d, *direct, "KernelFilePath", "InitRdPath", "KernelCmdLine");
    KV_TRY_MEMBER(kernel, d, *direct, "KernelFilePath", is_string, true);
    KV_TRY_MEMBER(initrd, d, *direct, "InitRdPath", is_string, true);
    KV_TRY_MEMBER(cmdline, d, *direct, "KernelCmdLine", is_string, false);
    config.kernel_path = kernel->get<std::string>();
    config.initrd_path = initrd->get<std::string>();
    // Without a KernelCmdLine the config keeps its empty default.
    if (cmdline != nullptr) config.kernel_cmdline = cmdline->get<std::string>();
    // Empty is tested first, since front() on an empty string is undefined.
    if (config.kernel_path.empty() || config.kernel_path.front() != '/')
        return std::unexpected(refused("KernelFilePath is not an absolute path"));
    if (config.initrd_path.empty() || config.initrd_path.front() != '/')
        return std::unexpected(refused("InitRdPath is not an absolute path"));
    return {};
}

std::expected<void, Failure> read_topology(const Reader& r, const json& topology, VmConfig& config) {
    KV_TRY_ONLY(r, topology, "Memory", "Processor");
    KV_TRY_MEMBER(memory, r, topology, "Memory", is_object, true);
    // When Processor is absent, the config keeps its default of 1.
    KV_TRY_MEMBER(processor, r, topology, "Processor", is_object, false);
    Reader m = r.in("Memory");
    KV_TRY_ONLY(m, *memory, "SizeInMB", "AllowOvercommit");
    KV_TRY_MEMBER(size, m, *memory, "SizeInMB", is_count, true);
    // Checked for its type only; the value does not reach VmConfig.
    KV_TRY_MEMBER(overcommit, m, *memory, "AllowOvercommit", is_bool, false);
    (void)overcommit;
    config.memory_mb = size->get<std::uint64_t>();
    if (config.memory_mb == 0) return std::unexpected(refused("SizeInMB is 0"));
    if (processor != nullptr) {
        Reader p = r.in("Processor");
        KV_TRY_ONLY(p, *processor, "Count");
        KV_TRY_MEMBER(count, p, *processor, "Count", is_count, true);
        config.processors = count->get<std::uint32_t>();
        if (config.processors == 0 || config.processors > 64) return std::unexpected(refused("bad processor Count"));
    }
    return {};
}

std::expected<void, Failure> read_hv_socket(const Reader& r, const json& hv_socket, VmConfig& config) {
    KV_TRY_ONLY(r, hv_socket, "HvSocketConfig");
    KV_TRY_MEMBER(hv_config, r, hv_socket, "HvSocketConfig", is_object, true);
    Reader c = r.in("HvSocketConfig");
    KV_TRY_ONLY(c, *hv_config, "DefaultBindSecurityDescriptor", "DefaultConnectSecurityDescriptor", "ServiceTable");
    // Both descriptors may be present and must be strings, but their text is neither parsed nor
    // kept.
    KV_TRY_MEMBER(bind_sd, c, *hv_config, "DefaultBindSecurityDescriptor", is_string, false);
    KV_TRY_MEMBER(connect_sd, c, *hv_config, "DefaultConnectSecurityDescriptor", is_string, false);
    KV_TRY_MEMBER(table, c, *hv_config, "ServiceTable", is_object, false);
    (void)bind_sd;
    (void)connect_sd;
    // No table is no error: the list of service ids just stays empty.
    if (table == nullptr) return {};
    for (const auto& item : table->items()) {
        // The id is the object's key, so its form has to be checked by hand; member() looks only
        // at values.
        if (!is_guid_text(item.key())) return std::unexpected(refused("service id " + item.key() + " is not a GUID"));
        if (!item.value().is_object()) return std::unexpected(refused("service " + item.key() + " is not an object"));
        Reader s = c.in("ServiceTable").in(item.key().c_str());
        KV_TRY_ONLY(s, item.value(), "BindSecurityDescriptor", "ConnectSecurityDescriptor", "AllowWildcardBinds");
        KV_TRY_MEMBER(bind, s, item.value(), "BindSecurityDescriptor", is_string, false);
        KV_TRY_MEMBER(connect, s, item.value(), "ConnectSecurityDescriptor", is_string, false);
        KV_TRY_MEMBER(wildcard, s, item.value(), "AllowWildcardBinds", is_bool, false);
        (void)bind;
        (void)connect;
        (void)wildcard;
        // The id is kept as spelled, with no change of letter case. Since it comes from an object
        // key, the same spelling cannot appear twice.
        config.vsock_service_ids.push_back(item.key());
    }
    return {};
}

// A relative path of plain names: it cannot leave the folder it is taken from.
bool is_path_below(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    // Each turn takes one name off the front. For "a/../b" the first turn takes "a" and leaves
    // "../b"; the second finds ".." and refuses.
    while (!path.empty()) {
        const auto end = path.find('/');
        const std::string_view name = path.substr(0, end);
        // An empty name comes from a doubled slash, as in "a//b". A NUL is refused because C path
        // calls would end the path there.
        if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) return false;
        path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
        // Catches a trailing slash: after "a/" nothing is left, and the loop would otherwise end
        // as if the path were good.
        if (end != std::string_view::npos && path.empty()) return false;
    }
    return true;
}

std::expected<void, Failure> read_plan9(const Reader& r, const json& plan9, VmConfig& config) {
    KV_TRY_ONLY(r, plan9, "Shares");
    KV_TRY_MEMBER(shares, r, plan9, "Shares", is_array, true);
    for (const json& share : *shares) {
        if (!share.is_object()) return std::unexpected(refused("a Plan9 share is not an object"));
        // The prefix carries no index, so a message about a member does not tell which share of
        // the array it belongs to.
        Reader s = r.in("Shares");
        KV_TRY_ONLY(s, share, "Name", "AccessName", "Path", "Port", "Flags", "ReadOnlyFiles");
        KV_TRY_MEMBER(name, s, share, "Name", is_string, true);
        KV_TRY_MEMBER(access_name, s, share, "AccessName", is_string, false);
        KV_TRY_MEMBER(path, s, share, "Path", is_string, true);
        KV_TRY_MEMBER(port, s, share, "Port", is_count, true);
        KV_TRY_MEMBER(flags, s, share, "Flags", is_count, false);
        KV_TRY_MEMBER(read_only_files, s, share, "ReadOnlyFiles", is_array, false);
        // The initializers follow the declaration order of Plan9Share. Only bit 0 of Flags counts:
        // 1 and 3 make the share read-only, while 2 or an absent Flags does not.
        Plan9Share entry{name->get<std::string>(), path->get<std::string>(), port->get<std::uint32_t>(),
                         flags != nullptr && (flags->get<std::uint64_t>() & 1) != 0, {}};
        if (read_only_files != nullptr) {
            for (const json& file : *read_only_files) {
                // The string test must stay first, because get<std::string>() throws on another
                // type.
                if (!file.is_string() || !is_path_below(file.get<std::string>()))
                    return std::unexpected(refused("a read-only file of Plan9 share " + entry.name +
                                                   " is not a path inside it"));
                entry.read_only_files.push_back(file.get<std::string>());
            }
        }
        if (!is_share_name(entry.name)) return std::unexpected(refused("bad Plan9 share name " + entry.name));
        // The access name has to follow the same rule as the share name, but is not stored.
        if (access_name != nullptr && !is_share_name(access_name->get<std::string>()))
            return std::unexpected(refused("bad Plan9 access name"));
        if (entry.path.empty() || entry.path.front() != '/')
            return std::unexpected(refused("Plan9 share path is not absolute"));
        // Compares with the shares accepted so far, by exact text: "data" and "Data" are two
        // different names.
        for (const Plan9Share& other : config.plan9_shares)
            if (other.name == entry.name) return std::unexpected(refused("Plan9 share " + entry.name + " twice"));
        // The move comes last because the checks above still read entry.
        config.plan9_shares.push_back(std::move(entry));
    }
    return {};
}

std::expected<void, Failure> read_devices(const Reader& r, const json& devices, VmConfig& config) {
    KV_TRY_ONLY(r, devices, "ComPorts", "HvSocket", "Plan9");
    KV_TRY_MEMBER(com_ports, r, devices, "ComPorts", is_object, false);
    KV_TRY_MEMBER(hv_socket, r, devices, "HvSocket", is_object, false);
    KV_TRY_MEMBER(plan9, r, devices, "Plan9", is_object, false);
    if (com_ports != nullptr) {
        Reader c = r.in("ComPorts");
        // The ports are object keys, hence the strings "0" and "1".
        KV_TRY_ONLY(c, *com_ports, "0", "1");
        for (const auto& item : com_ports->items()) {
            if (!item.value().is_object()) return std::unexpected(refused("COM port is not an object"));
            Reader p = c.in(item.key().c_str());
            KV_TRY_ONLY(p, item.value(), "NamedPipe");
            KV_TRY_MEMBER(pipe, p, item.value(), "NamedPipe", is_string, true);
            std::string name = pipe->get<std::string>();
            if (!named_pipe_socket(name)) return std::unexpected(refused("bad named pipe " + name));
            // Port "1" passes the same checks as port "0", but only the pipe of "0" is kept. The
            // name is moved only after the check and its message are done with it.
            if (item.key() == "0") config.com1_pipe = std::move(name);
        }
    }
    if (hv_socket != nullptr) {
        // The callee has the same result type, so its Failure is passed on unchanged.
        if (auto done = read_hv_socket(r.in("HvSocket"), *hv_socket, config); !done) return done;
    }
    if (plan9 != nullptr) {
        if (auto done = read_plan9(r.in("Plan9"), *plan9, config); !done) return done;
    }
    return {};
}

}  // namespace

std::expected<VmConfig, Failure> parse_vm_document(std::string_view document, std::uint32_t highest_schema_minor) {
    // With exceptions off, a syntax error gives a discarded value instead of a throw, which the
    // next line turns into a Failure.
    json root = json::parse(document, nullptr, false);
    if (root.is_discarded()) return std::unexpected(refused("the document is not JSON"));
    if (!root.is_object()) return std::unexpected(refused("the document is not an object"));

    VmConfig config;
    // The empty prefix makes root members appear in messages by their bare names.
    Reader r("");
    KV_TRY_ONLY(r, root, "Owner", "SchemaVersion", "ShouldTerminateOnLastHandleClosed", "VirtualMachine");
    KV_TRY_MEMBER(owner, r, root, "Owner", is_string, false);
    KV_TRY_MEMBER(schema, r, root, "SchemaVersion", is_object, true);
    KV_TRY_MEMBER(terminate, r, root, "ShouldTerminateOnLastHandleClosed", is_bool, false);
    KV_TRY_MEMBER(vm, r, root, "VirtualMachine", is_object, true);

    Reader s = r.in("SchemaVersion");
    KV_TRY_ONLY(s, *schema, "Major", "Minor");
    KV_TRY_MEMBER(major, s, *schema, "Major", is_count, true);
    KV_TRY_MEMBER(minor, s, *schema, "Minor", is_count, true);
    // Compared at 64 bits, before the minor is narrowed below. As it is then no larger than a
    // 32-bit limit, the narrowing cannot lose bits. With a limit of 5, 2.5 passes while 2.6 and
    // 1.0 are refused.
    if (major->get<std::uint64_t>() != 2 || minor->get<std::uint64_t>() > highest_schema_minor) {
        return std::unexpected(refused("schema version " + std::to_string(major->get<std::uint64_t>()) + "." +
                                       std::to_string(minor->get<std::uint64_t>()) + " is not supported"));
    }
    config.schema_minor = minor->get<std::uint32_t>();
    if (owner != nullptr) config.owner = owner->get<std::string>();
    // An absent member means false.
    config.terminate_on_last_handle_closed = terminate != nullptr && terminate->get<bool>();

    Reader v = r.in("VirtualMachine");
    KV_TRY_ONLY(v, *vm, "StopOnReset", "Chipset", "ComputeTopology", "Devices");
    // Accepted and type-checked, with no effect on the config.
    KV_TRY_MEMBER(stop_on_reset, v, *vm, "StopOnReset", is_bool, false);
    KV_TRY_MEMBER(chipset, v, *vm, "Chipset", is_object, true);
    KV_TRY_MEMBER(topology, v, *vm, "ComputeTopology", is_object, true);
    KV_TRY_MEMBER(devices, v, *vm, "Devices", is_object, false);
    (void)stop_on_reset;
    KV_TRY(read_chipset(v.in("Chipset"), *chipset, config));
    KV_TRY(read_topology(v.in("ComputeTopology"), *topology, config));
    if (devices != nullptr) KV_TRY(read_devices(v.in("Devices"), *devices, config));
    // The readers copied their strings out of root, so the config stays valid after the JSON is
    // gone.
    return config;
}

}  // namespace computecore
