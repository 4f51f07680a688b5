// Item records of a guest listing or status reply as a letter's Windows status, with the
// Windows metadata side file (read from the same input) laid over them.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/letters/item_status.hpp"
#include "engine/letters/winmeta.hpp"
#include "qvproto/guest_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static letters::LetterContext letter;
    static const bool ready = [] {
        letter.root = "/run/kestrelvane/vol/s1";
        // The side file comes from the input, never from a guest.
        std::call_once(letter.meta_loaded, [] {});
        return true;
    }();
    (void)ready;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        std::lock_guard guard(letter.meta_lock);
        letter.meta.records = letters::parse_winmeta(text);
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const qvproto::TextMap record = qvproto::decode_form(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto name = qvproto::text_map_get(record, "p");
        const std::string path = letter.root + "/" + name.value_or("item");
        const letters::ItemStat stat = letters::stat_from_record(letter, path, record);
        if (stat.has_attrs > 1) __builtin_trap();
    }
    return 0;
}
