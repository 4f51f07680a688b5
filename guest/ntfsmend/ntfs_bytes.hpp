#pragma once
// Little-endian field access on raw NTFS structures; every caller checks bounds first.
#include <cstdint>
#include <cstring>

namespace ntfsmend {

inline uint16_t get_u16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t get_u32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t get_u64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
inline void put_u16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void put_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Attribute types the tool looks at.
constexpr uint32_t attr_standard_information = 0x10;
constexpr uint32_t attr_attribute_list = 0x20;
constexpr uint32_t attr_file_name = 0x30;
constexpr uint32_t attr_volume_information = 0x70;
constexpr uint32_t attr_data = 0x80;
constexpr uint32_t attr_index_root = 0x90;
constexpr uint32_t attr_index_allocation = 0xA0;
constexpr uint32_t attr_bitmap = 0xB0;
constexpr uint32_t attr_end = 0xFFFFFFFF;

constexpr uint16_t record_in_use = 0x0001;
constexpr uint16_t record_is_directory = 0x0002;
constexpr uint16_t attr_flag_sparse = 0x8000;

// File references: the record number is the low 48 bits, the sequence number the high 16.
constexpr uint64_t reference_record_mask = 0xFFFFFFFFFFFFull;

// Directory index entries: file reference, length (at 8), key length (at 10), flags (at 12), key at 16.
constexpr uint32_t index_entry_header_size = 16;
// Index blocks are a few KiB; a larger size in an index root is damage, never a buffer to allocate.
constexpr uint32_t max_index_block_size = 65536;
constexpr uint16_t index_entry_has_sub_node = 0x01;
constexpr uint16_t index_entry_is_last = 0x02;

// System files the tool reads by number.
constexpr uint64_t upcase_record_number = 10;

// MFT record header.
inline bool has_file_magic(const uint8_t* rec) { return std::memcmp(rec, "FILE", 4) == 0; }
inline uint16_t record_usa_offset(const uint8_t* rec) { return get_u16(rec + 4); }
inline uint16_t record_flags(const uint8_t* rec) { return get_u16(rec + 0x16); }
inline uint32_t record_bytes_in_use(const uint8_t* rec) { return get_u32(rec + 0x18); }
inline uint64_t record_base_reference(const uint8_t* rec) { return get_u64(rec + 0x20); }

// Attribute header (valid only for attributes returned by a walk).
inline uint32_t attr_type(const uint8_t* a) { return get_u32(a); }
inline uint32_t attr_length(const uint8_t* a) { return get_u32(a + 4); }
inline bool attr_is_non_resident(const uint8_t* a) { return a[8] != 0; }
inline uint8_t attr_name_length(const uint8_t* a) { return a[9]; }
inline uint16_t attr_name_offset(const uint8_t* a) { return get_u16(a + 0x0A); }
inline uint16_t attr_flags(const uint8_t* a) { return get_u16(a + 0x0C); }
inline uint32_t attr_value_length(const uint8_t* a) { return get_u32(a + 0x10); }
inline uint16_t attr_value_offset(const uint8_t* a) { return get_u16(a + 0x14); }
inline uint64_t attr_lowest_vcn(const uint8_t* a) { return get_u64(a + 0x10); }
inline uint64_t attr_highest_vcn(const uint8_t* a) { return get_u64(a + 0x18); }
inline uint16_t attr_mapping_pairs_offset(const uint8_t* a) { return get_u16(a + 0x20); }
inline uint64_t attr_allocated_size(const uint8_t* a) { return get_u64(a + 0x28); }
inline uint64_t attr_data_size(const uint8_t* a) { return get_u64(a + 0x30); }
inline uint64_t attr_initialized_size(const uint8_t* a) { return get_u64(a + 0x38); }

}  // namespace ntfsmend
