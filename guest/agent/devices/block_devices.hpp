// The block devices the agent shows: the device registry (attached network block devices,
// attached images, derived loop devices), the device filters, and the small sysfs and blkid
// routines that probing, assembly, mounting and jobs share.
//
// Device names are the names under /sys/class/block, with one exception: a network block
// device served through the user-space stand-in (no kernel nbd) is a loop device in sysfs,
// but the agent calls it nbd<index> and its partitions nbd<index>p<k>. Every sysfs walk and
// attribute read goes through this file, which turns the loop names into the nbd names and
// back, so the rest of the agent only ever sees the nbd names.
//
// Hosted safety: a device is visible only when the agent's /dev holds its node (the VM's
// allow-list). Partitions of a visible device and loop devices the agent attaches get their
// node from the agent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/frames.hpp"

namespace vellumd {

inline constexpr int kMaxAttachedNbd = 16;
inline constexpr int kMaxAttachedImages = 16;
inline constexpr int kMaxDerivedDevices = 16;
inline constexpr std::size_t kDeviceNameSize = 64;

struct AttachedImage {
    char loop[32];
    char path[kPathSize];
    char mapped[48];
};

struct DerivedDevice {
    char child[32];
    char parent[32];
};

extern char attached_nbd[kMaxAttachedNbd][16];
extern int attached_nbd_count;
extern AttachedImage attached_images[kMaxAttachedImages];
extern int attached_image_count;
extern DerivedDevice derived_devices[kMaxDerivedDevices];
extern int derived_device_count;

// Loop device standing in for /dev/nbd<index>; empty (the default) when the kernel's nbd serves
// the index. Set by attach and cleared by the thread that releases the device.
void set_nbd_stand_in(int index, const char* loop_name);
// Removes the nodes /dev/nbd<index> and /dev/nbd<index>p<k> the agent made for a device that
// stands in for the kernel's.
void remove_nbd_nodes(int index);
// Makes /dev/nbd<index> and /dev/nbd<index>p<k> with the device numbers of the disk of that sysfs
// name and its partitions, so the disk stands in for the kernel's nbd<index>.
void make_nbd_nodes(int index, const char* sysfs_disk);
// The device number in /sys/class/block/<sysfs name>/dev, read as the kernel names the device.
bool sysfs_dev_number(const char* sysfs_name, dev_t& out);

// Copies text into a fixed buffer, cut to fit.
void copy_text(char* out, std::size_t size, const char* text);
// printf into a fixed buffer; false when the text was cut.
bool format_text(char* out, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Name translation between the agent's names and sysfs names (see the file comment).
void sysfs_name_of(const char* name, char (&out)[kDeviceNameSize]);
void agent_name_of(const char* sysfs_name, char (&out)[kDeviceNameSize]);

// Calls visit with the agent name of every /sys/class/block entry not beginning with "."
// (names of 64 bytes or more are passed over); stops when visit returns false.
// 0, or the errno of opening /sys/class/block (5 when none).
int walk_block_devices(const std::function<bool(const char* name)>& visit);

bool sysfs_block_entry_exists(const char* name, const char* entry);
bool is_partition(const char* name);
const char* device_class(const char* name);
void list_block_links(const char* name, const char* which, char* buffer, std::size_t size);
void parent_device_name(const char* name, char (&out)[kDeviceNameSize]);
int root_device_source(char (&out)[kPathSize]);
void root_device_name(char (&out)[kDeviceNameSize]);
// Size in bytes of the device at path (BLKGETSIZE64), 0 when it cannot be read.
unsigned long long device_size(const char* path);
// Size in 512-byte sectors from sysfs, 0 when unreadable.
unsigned long long device_sectors(const char* name);
// A /sys/class/block attribute's text, trimmed; 0 or the errno of opening it.
int read_block_attr(const char* device, const char* attribute, char* output, std::size_t size);

// /dev/<name>; 36 when it does not fit.
int device_path_of(const char* name, char (&out)[kPathSize]);

int blkid_type(const char* name, char (&out)[128]);
int blkid_value(const char* device, const char* tag, char* buffer, std::size_t size);
bool is_readable_block_device(const char* path);
// Opens the device read-only and takes its size from its end position: 0 or an errno (EIO when none).
int device_byte_size(const char* device, long long& size);
// False for a missing path, an empty one or anything but a block device.
bool is_block_device(const char* path);
void extract_quoted_value(const char* line, const char* tag, char* buffer, std::size_t size);
bool append_tool_fields(ReplyBuffer& buffer, bool& first, const char* prefix, const char* output);

bool matches_device_entry(const char* name, const char* entry);
bool is_attached_nbd(const char* name);
bool is_attached_image(const char* name);
int derived_device_index(const char* name);
bool derives_from_image(const char* name);

// The VM's allow-list: the node /dev/<name> is a block device with the device number sysfs gives.
bool device_allowed(const char* name);
// Creates /dev/<name> from its sysfs device number when the agent stands in for a VM and the
// node is missing; 0 or errno.
int ensure_device_node(const char* name);

bool skip_probe_device(const char* name, const char* root_name);
bool skip_device(const char* name, const char* root_name);

}  // namespace vellumd
