/*
 * Filters the storage probe of a shared VM down to the records that belong to one set of devices.
 * The text is split into records first, then the given devices are widened to what is built on
 * them, then the volume groups and pools with an owned member are collected by name. Only after
 * that are the lines written out, in their original order and unchanged, apart from the block
 * count in the summary. The passes are separate because a record may come before the one that
 * decides whether it is kept.
 */
#include "engine/core/probe_records.hpp"

#include <map>
#include <vector>

#include "qvproto/guest_client.hpp"
#include "qvproto/guest_replies.hpp"
#include "qvproto/text_map.hpp"

namespace engine {
namespace {

namespace probe = qvproto::probe;

// The line is a view into the probe's body, so records must not outlive that text.
struct Record {
    std::string_view line;  // with its newline
    qvproto::TextMap fields;
};

std::string field(const qvproto::TextMap& fields, std::string_view key) {
    return qvproto::text_map_get(fields, key).value_or("");
}

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Empty pieces are dropped: "sda,,sdb" gives two names and an empty text gives none.
std::vector<std::string> comma_list(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Block devices built on the owned ones alone: their partitions, and what has only owned
// devices below it (mappings, arrays). Found again until nothing changes, whatever the order.
std::set<std::string> owned_devices(const std::vector<Record>& records, const std::set<std::string>& own) {
    // With nbd0 given, nbd0p1 joins through its parent and a mapping whose only slave is nbd0p1
    // joins in the same or the next round. An array over nbd0p1 and nbd1p1 stays out, since one
    // slave is foreign. Each further round needs a newly added name, so the loop ends.
    std::set<std::string> owned = own;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& record : records) {
            if (field(record.fields, probe::kind) != "block") continue;
            const std::string name = field(record.fields, probe::name);
            if (owned.contains(name)) continue;
            const auto slaves = comma_list(field(record.fields, probe::slaves));
            const std::string parent = field(record.fields, probe::parent);
            // A device with a parent needs that parent owned; one without needs at least one
            // slave, or any unrelated whole disk would pass. The loop below then requires every
            // slave to be owned in both cases.
            bool built_on_own = !parent.empty() ? owned.contains(parent) : !slaves.empty();
            for (const auto& slave : slaves) built_on_own = built_on_own && owned.contains(slave);
            if (built_on_own) {
                owned.insert(name);
                grew = true;
            }
        }
    }
    return owned;
}

// The summary line with its block count replaced, every other pair as the guest wrote it.
std::string with_block_count(std::string_view line, int blocks) {
    // The leading ampersand keeps a longer key that merely ends in this name from matching. It
    // also means that a count in the first pair is not found, and the line is then returned as it
    // was.
    static const std::string key = std::string("&") + probe::block_count + "=";
    const auto at = line.find(key);
    if (at == std::string_view::npos) return std::string(line);
    // The value ends at the next pair or at the newline, both of which are copied back; at the end
    // of the text there is nothing left to add.
    const auto end = line.find_first_of("&\n", at + key.size());
    std::string out(line.substr(0, at + key.size()));
    out += std::to_string(blocks);
    if (end != std::string_view::npos) out += line.substr(end);
    return out;
}

}  // namespace

std::string own_probe_records(std::string_view body, const std::set<std::string>& own) {
    std::vector<Record> records;
    for (std::size_t at = 0; at < body.size();) {
        auto end = body.find('\n', at);
        // The end includes the newline, so kept lines can be joined again as they are; a last line
        // without one runs to the end of the body.
        end = end == std::string_view::npos ? body.size() : end + 1;
        std::string_view line = body.substr(at, end - at);
        std::string_view text = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
        records.push_back({line, qvproto::decode_form(text)});
        at = end;
    }
    const std::set<std::string> owned = owned_devices(records, own);
    // Volume groups and pools are their members' own when a member is.
    std::set<std::string> groups, pools;
    for (const auto& record : records) {
        const std::string kind = field(record.fields, probe::kind);
        // The physical volume is given as a path while owned devices are bare names, so
        // "/dev/nbd0p1" is looked up as "nbd0p1".
        if (kind == "pv" && owned.contains(base_name(field(record.fields, probe::pv_name))))
            groups.insert(field(record.fields, probe::vg_name));
        if (kind == "block" && owned.contains(field(record.fields, probe::name)) &&
            field(record.fields, probe::id_type) == "zfs_member")
            pools.insert(field(record.fields, probe::id_label));
    }

    std::string out;
    int blocks = 0;
    // Carries the decision for a block record to the records of other kinds that follow it, which
    // makes the order of the lines matter. Before the first block record it is false, so those are
    // dropped.
    bool last_block_kept = false;
    for (const auto& record : records) {
        const std::string kind = field(record.fields, probe::kind);
        bool keep = false;
        if (kind == "block") {
            keep = last_block_kept = owned.contains(field(record.fields, probe::name));
            blocks += keep ? 1 : 0;
        } else if (kind == "pv") {
            keep = owned.contains(base_name(field(record.fields, probe::pv_name)));
        } else if (kind == "lv") {
            keep = groups.contains(field(record.fields, probe::vg_name));
        } else if (kind == "zpool") {
            keep = pools.contains(field(record.fields, probe::pool_name));
        } else if (kind == "zfs") {
            const std::string name = field(record.fields, probe::dataset_name);
            // A dataset belongs to the pool named before its first slash: "tank/home/a" gives
            // "tank", and a name without a slash is the pool itself.
            keep = pools.contains(name.substr(0, name.find('/')));
        } else if (kind == "summary") {
            // Writes the number of blocks kept so far, so the count is complete only when the
            // summary follows the block records.
            out += with_block_count(record.line, blocks);
            continue;
        } else if (kind.empty()) {
            keep = true;  // not a record: a failure's message
        } else {
            keep = last_block_kept;  // a volume record follows the block record of its device
        }
        if (keep) out += record.line;
    }
    return out;
}

}  // namespace engine
