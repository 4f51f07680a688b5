/*
 * Lays out a whole directory record in memory: a header, three resident attributes and an end
 * marker. Each attribute is placed at a fixed distance from the one before, so changing the length
 * of one moves all that follow and must be matched in its own length field.
 */
#include "guest/ntfsmend/lost_found_record.hpp"

#include <sys/time.h>

#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend {

uint64_t nt_time_now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 10000000ull + 116444736000000000ull +
         static_cast<uint64_t>(tv.tv_usec) * 10ull;
}

std::vector<uint8_t> build_lost_found_record(uint32_t record_size, uint64_t now) {
  std::vector<uint8_t> r(record_size, 0);
  uint8_t* p = r.data();
  const uint16_t usa_count = static_cast<uint16_t>(record_size / 512 + 1);
  // Attributes start after the update sequence array, rounded up to 8 bytes: 1024-byte records
  // have usa_count 3, so 48 + 6 = 54 becomes 56.
  const uint32_t first = (48u + 2u * usa_count + 7u) / 8u * 8u;
  const uint16_t hidden_system_directory = 0x16;
  p[0] = 'F', p[1] = 'I', p[2] = 'L', p[3] = 'E';
  put_u16(p + 4, 48);
  put_u16(p + 6, usa_count);
  put_u16(p + 0x10, 1);
  put_u16(p + 0x12, 1);
  put_u16(p + 0x14, static_cast<uint16_t>(first));
  put_u16(p + 0x16, 0x0003);
  put_u32(p + 0x1C, record_size);
  put_u16(p + 0x28, 4);
  put_u16(p + 48, 1);

  uint8_t* si = p + first;  // $STANDARD_INFORMATION
  put_u32(si, attr_standard_information);
  put_u32(si + 4, 96);
  put_u16(si + 0x0A, 24);
  put_u32(si + 0x10, 72);
  put_u16(si + 0x14, 24);
  for (int i = 0; i < 4; ++i) put_u64(si + 24 + 8 * i, now);
  put_u32(si + 24 + 32, hidden_system_directory);
  put_u32(si + 24 + 52, 0x100);

  uint8_t* fn = si + 96;  // $FILE_NAME
  static const char name[] = "lost+found";
  put_u32(fn, attr_file_name);
  // The value takes 66 + 20 = 86 bytes; with the 24-byte header that is 110, padded to 112.
  put_u32(fn + 4, 112);
  put_u16(fn + 0x0A, 24);
  put_u16(fn + 0x0E, 1);
  put_u32(fn + 0x10, 66 + 2 * 10);
  put_u16(fn + 0x14, 24);
  uint8_t* v = fn + 24;
  // The parent reference holds record 5 in the low 48 bits and sequence number 5 in the top 16.
  put_u64(v, (uint64_t{5} << 48) | 5);
  for (int i = 0; i < 4; ++i) put_u64(v + 8 + 8 * i, now);
  // Readers take a directory entry's type from its name's attributes: the index-present bit says folder.
  put_u32(v + 56, hidden_system_directory | 0x10000000u);
  v[64] = 10;
  for (int i = 0; i < 10; ++i) put_u16(v + 66 + 2 * i, static_cast<uint16_t>(name[i]));

  uint8_t* ir = fn + 112;  // $INDEX_ROOT named $I30
  put_u32(ir, attr_index_root);
  put_u32(ir + 4, 80);
  ir[9] = 4;
  put_u16(ir + 0x0A, 24);
  put_u16(ir + 0x0E, 2);
  put_u32(ir + 0x10, 48);
  put_u16(ir + 0x14, 32);
  static const char i30[] = "$I30";
  for (int i = 0; i < 4; ++i) put_u16(ir + 24 + 2 * i, static_cast<uint16_t>(i30[i]));
  uint8_t* iv = ir + 32;
  put_u32(iv, attr_file_name);
  put_u32(iv + 4, 1);
  put_u32(iv + 8, 4096);
  iv[12] = 1;
  put_u32(iv + 16, 16);
  put_u32(iv + 20, 32);
  put_u32(iv + 24, 32);
  // A lone 16-byte end entry keeps the index empty; with the 16-byte index header it makes up the
  // 32 bytes stored above.
  put_u16(iv + 32 + 8, 16);
  put_u16(iv + 32 + 12, 0x0002);

  uint8_t* end = ir + 80;
  put_u32(end, attr_end);
  // The used size counts the 8-byte end marker: 56 + 96 + 112 + 80 + 8 = 352 for a 1024-byte
  // record.
  put_u32(p + 0x18, static_cast<uint32_t>(end - p) + 8);
  return r;
}

}  // namespace ntfsmend
