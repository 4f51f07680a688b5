/*
 * Checks an index node's header and then steps through its entries by their own lengths until one
 * flagged last settles the answer.
 */
#include "guest/ntfsmend/index_chain.hpp"

#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend {
namespace {

constexpr uint32_t file_name_header = 66;
constexpr uint32_t index_header_size = 16;

}  // namespace

bool index_chain_walks(const uint8_t* header, uint32_t room) {
  if (room < index_header_size) return false;
  const uint32_t first = get_u32(header), end = get_u32(header + 4), allocated = get_u32(header + 8);
  if (first < index_header_size || first % 8 != 0 || end > room || allocated > room || end > allocated) return false;
  // Testing at <= end first keeps the unsigned subtraction from wrapping.
  for (uint32_t at = first; at <= end && end - at >= index_entry_header_size;) {
    const uint8_t* e = header + at;
    const uint32_t length = get_u16(e + 8), key_length = get_u16(e + 10), flags = get_u16(e + 12);
    const uint32_t sub_node = (flags & index_entry_has_sub_node) ? 8 : 0;
    if (length > end - at) return false;
    if (flags & index_entry_is_last) return key_length == 0 && length == index_entry_header_size + sub_node;
    // A key is a whole $FILE_NAME value, and the entry holds it padded to 8 bytes and nothing more.
    if (key_length < file_name_header || length != index_entry_header_size + (key_length + 7) / 8 * 8 + sub_node ||
        file_name_header + 2u * e[index_entry_header_size + 64] > key_length)
      return false;
    at += length;
  }
  return false;
}

}  // namespace ntfsmend
