/*
 * Reads, writes, lists and deletes text values under HKEY_LOCAL_MACHINE on top of RegistryStore.
 * Text is cleaned to valid UTF-8 and given a terminating NUL on its way in, and loses it on its
 * way out, with lengths limited in UTF-16 units. Each store call takes and releases the store lock
 * itself, so a function that makes several calls is not one atomic change. Writers create the key
 * first because the store refuses to set a value on a missing key.
 */
#include "qvwin/registry/registry.hpp"

#include "qvproto/try.hpp"
#include "qvwin/registry/registry_store.hpp"
#include "qvwin/base/utf8_text.hpp"
#include "qvwin/base/win_error.hpp"

namespace qvwin {
namespace {

RegistryValue text_value(std::string_view name, std::string_view text) {
    // Stored as the platform stores REG_SZ: the text and its terminating NUL.
    std::string data = sanitize_utf8(text);
    data.push_back('\0');
    return RegistryValue{std::string(name), kRegSz, std::move(data)};
}

// Stops at the first failure; the values set before it stay in the store.
std::expected<void, std::uint32_t> set_values(
    RegistryStore& store, std::string_view key,
    const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, text] : values) {
        auto set = store.set_value(key, text_value(name, text));
        if (!set) return set;
    }
    return {};
}

}  // namespace

// A missing key, a store error, a value of another type and a text that is too long all give
// nothing, so the caller can't tell them apart.
std::optional<std::string> read_hklm_text(std::string_view key, std::string_view name) {
    auto value = RegistryStore::hklm().get_value(key, name);
    if (!value || value->type != kRegSz) return std::nullopt;
    std::string text = std::move(value->data);
    if (!text.empty() && text.back() == '\0') text.pop_back();
    text = sanitize_utf8(text);
    // The buffer holds the text and its terminator.
    if (utf16_length(text) + 1 > kRegReadUnits) return std::nullopt;
    return text;
}

// A store error counts as a missing key here; open_hklm_key reports it instead.
bool hklm_key_exists(std::string_view key) {
    auto exists = RegistryStore::hklm().key_exists(key);
    return exists && *exists;
}

std::expected<void, std::uint32_t> write_hklm_text(std::string_view key, std::string_view name,
                                                   std::string_view text) {
    auto store = RegistryStore::hklm();
    // Missing levels are made persistent, so this fails when the key is new and its parent is
    // volatile. A key that exists keeps its kind.
    auto created = store.create_key(key, false);
    if (!created) return created;
    return store.set_value(key, text_value(name, text));
}

std::expected<void, std::uint32_t> create_volatile_key(
    std::string_view key, const std::vector<std::pair<std::string, std::string>>& values) {
    auto store = RegistryStore::hklm();
    // A key that already exists is kept with its other values, and stays persistent if it was.
    auto created = store.create_key(key, true);
    if (!created) return created;
    return set_values(store, key, values);
}

std::expected<void, std::uint32_t> delete_hklm_tree(std::string_view key) {
    auto store = RegistryStore::hklm();
    auto deleted = store.delete_tree(key);
    // A key that is already gone counts as deleted.
    if (!deleted && deleted.error() != kErrorFileNotFound) return deleted;
    std::size_t cut = key.rfind('\\');
    if (cut == std::string_view::npos) return {};
    auto parent = store.key_exists(key.substr(0, cut));
    KV_TRY(parent);
    if (!*parent) return {};
    // The key itself under its parent; both results are ignored.
    (void)store.delete_tree(key);
    return {};
}

std::expected<void, std::uint32_t> delete_hklm_value(std::string_view key, std::string_view name) {
    auto deleted = RegistryStore::hklm().delete_value(key, name);
    // A missing key or value counts as success: either way the value is not there afterwards.
    if (!deleted && deleted.error() != kErrorFileNotFound) return deleted;
    return {};
}

// A missing key lists as empty. One name or value over its limit fails the whole listing with
// kErrorMoreData; nothing is cut short. Values that are not text are listed with an empty text.
std::expected<std::vector<std::pair<std::string, std::string>>, std::uint32_t> list_hklm_values(
    std::string_view key) {
    std::vector<std::pair<std::string, std::string>> out;
    auto values = RegistryStore::hklm().values(key);
    if (!values) {
        if (values.error() == kErrorFileNotFound) return out;
        return std::unexpected(values.error());
    }
    for (auto& v : *values) {
        std::string name = sanitize_utf8(v.name);
        if (utf16_length(name) + 1 > kRegListNameUnits) return std::unexpected(kErrorMoreData);
        std::size_t data_bytes =
            v.type == kRegSz ? 2 * utf16_length(v.data) : v.data.size();
        if (data_bytes > kRegListDataBytes) return std::unexpected(kErrorMoreData);
        std::string text;
        if (v.type == kRegSz) {
            text = sanitize_utf8(v.data);
            while (!text.empty() && text.back() == '\0') text.pop_back();
        }
        out.emplace_back(std::move(name), std::move(text));
    }
    return out;
}

std::expected<std::optional<HklmKey>, std::uint32_t> open_hklm_key(std::string_view key,
                                                                  std::uint32_t access) {
    auto exists = RegistryStore::hklm().key_exists(key);
    KV_TRY(exists);
    // A missing key is an empty result, not an error. The key is looked up just this once and
    // nothing is held open, so it can be deleted while the caller has the handle.
    if (!*exists) return std::optional<HklmKey>();
    return std::optional<HklmKey>(HklmKey{std::string(key), access | kKeyWow64_64Key});
}

}  // namespace qvwin
