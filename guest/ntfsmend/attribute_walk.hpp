#pragma once
// A bounds-tested walk over the attributes of one MFT record, and the attribute finders.
#include <cstddef>
#include <cstdint>

namespace ntfsmend {

constexpr int max_attributes_per_record = 1024;

struct AttributeWalk {
  uint8_t* record = nullptr;
  uint32_t next = 0;  // offset of the next attribute
  uint32_t end = 0;   // end of the used part of the record
  int returned = 0;
  bool malformed = false;
};

AttributeWalk attribute_walk_begin(uint8_t* record, uint32_t size);
// The next valid attribute, or nullptr at the end or at a malformed attribute.
uint8_t* next_attribute(AttributeWalk& walk);
// Walks that met a malformed record, over the whole process.
unsigned long malformed_attribute_count();

uint8_t* find_attribute(uint8_t* record, uint32_t size, uint32_t type, bool non_resident, uint8_t name_length);
uint8_t* find_i30_attribute(uint8_t* record, uint32_t size, uint32_t type, bool non_resident);
uint8_t* find_named_data_stream(uint8_t* record, uint32_t size, const char* name, uint8_t name_length);
uint8_t* find_attribute_by_name(uint8_t* record, uint32_t size, uint32_t type, const uint16_t* name,
                                uint8_t name_length, bool non_resident);
// The first resident $FILE_NAME whose value holds its whole name.
uint8_t* find_file_name(uint8_t* record, uint32_t size, uint8_t** value, uint32_t* length);

// The value of a resident attribute returned by a walk.
inline uint8_t* resident_value(uint8_t* attr) { return attr + (attr[0x14] | attr[0x15] << 8); }

}  // namespace ntfsmend
