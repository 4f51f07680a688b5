/*
 * Makes NTFS volumes with mkntfs and ntfs-3g and hands tests private copies that they can damage
 * byte by byte. Three objects registered with GoogleTest before main stand for one source image
 * apiece, which is found or built the first time its path is asked for. TestVolume copies that
 * image into a temporary folder and takes the cluster size, record size and table offsets from its
 * boot sector; its other methods use them to turn record numbers, attribute bytes and bitmap bits
 * into image offsets. The image file is the shared state: readers load it afresh, so the next call
 * sees an earlier patch or mount.
 */
#include "ntfs_test_image.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/boot_sector.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend_test {
namespace {

// mkdtemp replaces the X's in place, so the pattern has to be a writable array. An empty result
// means failure, and the code that deletes folders tests for it.
std::string make_temp_dir() {
  char pattern[] = "/tmp/ntfsmend-test-XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir ? dir : "";
}

// The pristine volume. Every case runs in a process of its own, and making the volume (mkntfs,
// an ntfs-3g mount to fill it, its unmount) costs more than most cases: the first case of a build
// makes it under a lock in the build's folder NTFSMEND_TEST_VOLUMES, and every later case copies
// it. The file is named after this program's build, so a rebuilt program makes it afresh.
class PristineVolume : public ::testing::Environment {
 public:
  // The prefix does two jobs: it picks the filler in make() and it starts the shared file's name.
  // The size is passed as it stands to truncate.
  PristineVolume(const char* prefix, const char* size) : prefix_(prefix), size_(size) {}
  static PristineVolume* instance;
  static PristineVolume* filled;
  static PristineVolume* campaign;
  // made_ is set before the work starts, so a failed attempt is not repeated: the path stays empty
  // and later callers see that no volume exists.
  const std::string& path() {
    if (!made_) {
      made_ = true;
      make_shared();
    }
    return path_;
  }
  // dir_ is set only when this process built an image itself. The copy in the shared folder lies
  // outside it and stays for later processes.
  void TearDown() override {
    if (!dir_.empty()) run_shell("rm -rf " + dir_);
  }

 private:
  // Identifies the running executable by its modification time and size, for example
  // "1700.25-9000.img". An empty result makes make_shared fall back to a private image.
  static std::string build_name() {
    struct stat st {};
    if (stat("/proc/self/exe", &st) != 0) return "";
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "-" +
           std::to_string(st.st_size) + ".img";
  }

  void make_shared() {
    const std::string folder = NTFSMEND_TEST_VOLUMES;
    const std::string built = build_name();
    const std::string name = built.empty() ? "" : prefix_ + "-" + built;
    mkdir(folder.c_str(), 0755);
    // Close-on-exec matters here: ntfs-3g goes on running in the background after a mount, and an
    // inherited descriptor would keep the lock held after this process closes its own.
    const int lock = open((folder + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Without a name or a lock nothing can be shared, so this process builds an image for itself
    // in its temporary folder and leaves the shared files alone.
    if (name.empty() || lock < 0 || flock(lock, LOCK_EX) != 0) {
      if (lock >= 0) close(lock);
      make();
      return;
    }
    const std::string shared = folder + "/" + name;
    // Looked up only once the lock is held, so a process that waited here finds the image its
    // predecessor has just made instead of building a second one.
    if (access(shared.c_str(), R_OK) == 0) {
      path_ = shared;
    } else {
      make();
      if (!path_.empty()) {
        // Images of earlier builds would otherwise pile up. The pattern holds the prefix, so the
        // other two kinds of volume are left in place.
        run_shell("rm -f " + folder + "/" + prefix_ + "-*");
        // The copy is written under another name and then renamed within the same folder, so a
        // process killed midway leaves a .part file and not a truncated image under the name that
        // is looked up. If the rename fails, path_ still points at the private image.
        write_file(shared + ".part", read_file(path_));
        if (rename((shared + ".part").c_str(), shared.c_str()) == 0) path_ = shared;
      }
    }
    close(lock);
  }

  // Leaves path_ empty on failure. A missing mkntfs is no test failure, so that tests can skip,
  // but an mkntfs that runs and fails is reported as one.
  void make() {
    if (!have_tool("mkntfs")) return;
    dir_ = make_temp_dir();
    std::string image = dir_ + "/pristine.img";
    ToolResult made = run_shell("truncate -s " + size_ + " " + image + " && mkntfs -F -Q -q -L kvtest " + image);
    if (made.exit_code != 0) {
      ADD_FAILURE() << "mkntfs failed: " << made.output;
      return;
    }
    // The fillers return the reason for a failure as text. Such a volume is not published: path_
    // stays empty, and make_shared then copies nothing.
    std::string failed = prefix_ == "filled"     ? fill_as_in_use(image)
                         : prefix_ == "campaign" ? fill_for_campaign(image)
                                                 : fill(image);
    if (!failed.empty()) {
      ADD_FAILURE() << failed;
      return;
    }
    path_ = image;
  }

  // Files, a folder with a file and a resident file, written through an ntfs-3g mount when FUSE is
  // there (else with ntfscp), so that records, indexes, bitmaps and security ids are in use.
  std::string fill(const std::string& image) {
    // The payload lies beside the image, not in the volume. Its 5000 bytes exceed even a 4096-byte
    // file record, so the copies have to be non-resident, while the few bytes of small.txt fit
    // inside a record.
    std::string payload = dir_ + "/payload.txt";
    std::vector<uint8_t> bytes(5000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>('a' + i % 23);
    write_file(payload, bytes);
    if (access("/dev/fuse", R_OK | W_OK) == 0 && have_tool("ntfs-3g")) {
      std::string mnt = dir_ + "/fill";
      mkdir(mnt.c_str(), 0700);
      ToolResult mounted = run_shell("ntfs-3g " + image + " " + mnt);
      if (mounted.exit_code != 0) return "ntfs-3g mount failed: " + mounted.output;
      ToolResult written = run_shell("cd " + mnt + " && for f in alpha.txt beta.txt gamma.txt; do cp " + payload +
                                     " $f; done && mkdir keep && cp " + payload +
                                     " keep/child.txt && echo small > keep/small.txt");
      // Unmounting comes before the result of the writes is looked at, so a failed write does not
      // leave the volume mounted. The cd took place in a shell of its own, so this process does
      // not keep the mount busy.
      ToolResult unmounted = run_shell("umount " + mnt + " || fusermount -u " + mnt);
      if (written.exit_code != 0) return "filling the volume failed: " + written.output;
      if (unmounted.exit_code != 0) return "unmount failed: " + unmounted.output;
      return "";
    }
    // This way makes the three files in the root only; the keep folder and its children exist only
    // after a fill through a mount.
    if (have_tool("ntfscp"))
      for (const char* name : {"alpha.txt", "beta.txt", "gamma.txt"})
        run_shell("ntfscp -f " + image + " " + payload + " " + name);
    return "";
  }

  // What a used volume holds, written through ntfs-3g: a file fragmented so far that its runs go on
  // in extension records (an attribute list), a sparse file, a compressed folder, a file with named
  // streams, a folder of 600 files and hard links.
  std::string fill_as_in_use(const std::string& image) {
    if (access("/dev/fuse", R_OK | W_OK) != 0 || !have_tool("ntfs-3g") || !have_tool("python3"))
      return "";  // the case then skips: no volume
    // Between two blocks of frag.bin another file takes a block, which breaks its run up to 1200
    // times; deleting every second spread file then leaves 600 gaps in the free space. sparse.bin
    // is 200 MiB long on a 64 MiB volume, so it fits only because of its holes. The compressed
    // flag is set on the folder before c.txt is created, since a new file inherits it. ntfs-3g
    // stores the user.* attributes as named streams.
    const std::string text =
        "import os\n"
        "os.mkdir('spread')\n"
        "with open('frag.bin', 'wb') as f:\n"
        "    for i in range(1200):\n"
        "        f.write(bytes([i % 251]) * 4096); f.flush(); os.fsync(f.fileno())\n"
        "        with open('spread/s%d' % i, 'wb') as g: g.write(b's' * 4096)\n"
        "for i in range(0, 1200, 2): os.remove('spread/s%d' % i)\n"
        "with open('sparse.bin', 'wb') as f:\n"
        "    f.truncate(200 << 20); f.seek(10 << 20); f.write(b'middle of a sparse file'); f.seek(150 << 20); "
        "f.write(b'end')\n"
        "os.mkdir('comp'); os.setxattr('comp', 'system.ntfs_attrib_be', (0x800).to_bytes(4, 'big'))\n"
        "with open('comp/c.txt', 'wb') as f: f.write(b'compress me, ' * 30000)\n"
        "with open('streams.txt', 'w') as f: f.write('x')\n"
        "for i in range(40): os.setxattr('streams.txt', 'user.s%d' % i, b'stream %d' % i)\n"
        "os.mkdir('large')\n"
        "for i in range(600):\n"
        "    with open('large/a rather long file name number %03d.txt' % i, 'w') as f: f.write('file %d\\n' % i)\n"
        "with open('l1', 'w') as f: f.write('linked\\n')\n"
        "os.link('l1', 'l2'); os.link('l1', 'large/l3')\n";
    // The option text is pasted straight in front of the image path, so it has to end with a
    // space.
    return fill_through_ntfs3g(image, "-o compression ", text);
  }

  // Small and quick to read whole, yet with each structure the campaign damages: folders whose
  // indexes grew into blocks (one nested), a file whose streams overflow its record into an attribute
  // list, non-resident and resident files, hard links.
  std::string fill_for_campaign(const std::string& image) {
    if (access("/dev/fuse", R_OK | W_OK) != 0 || !have_tool("ntfs-3g") || !have_tool("python3")) return "";
    // put() fills a file from its seed k, so files with different seeds differ in content. The
    // documents grow from 100 to 100 + 70 * 39 = 2830 bytes, which gives both resident and
    // non-resident ones where records are 1 KiB. In the stream values the formatting binds before
    // the repetition: stream 7 holds "stream 7 " three times.
    const std::string text =
        "import os\n"
        "def put(p, n, k):\n"
        "    with open(p, 'wb') as f: f.write(bytes((k + i * 7) % 251 for i in range(n)))\n"
        "put('a.txt', 5000, 1); put('b.bin', 20000, 2); put('small.txt', 40, 3)\n"
        "os.mkdir('docs'); os.mkdir('docs/inner'); os.mkdir('empty')\n"
        "for i in range(40): put('docs/document number %02d.txt' % i, 100 + 70 * i, i)\n"
        "for i in range(3): put('docs/inner/n%d.dat' % i, 3000 * (i + 1), 50 + i)\n"
        "put('streams.txt', 10, 4)\n"
        "for i in range(40): os.setxattr('streams.txt', 'user.s%d' % i, b'stream %d ' % i * 3)\n"
        "put('l1', 700, 5); os.link('l1', 'l2'); os.link('l1', 'docs/l3')\n";
    return fill_through_ntfs3g(image, "", text);
  }

  // Runs a Python script in the volume mounted through ntfs-3g with `options`, then unmounts it.
  std::string fill_through_ntfs3g(const std::string& image, const std::string& options, const std::string& text) {
    // The script is kept beside the image, so it takes no record or cluster in the volume it
    // fills.
    const std::string script = dir_ + "/fill.py";
    write_file(script, std::vector<uint8_t>(text.begin(), text.end()));
    const std::string mnt = dir_ + "/fill";
    mkdir(mnt.c_str(), 0700);
    ToolResult mounted = run_shell("ntfs-3g " + options + image + " " + mnt);
    if (mounted.exit_code != 0) return "ntfs-3g mount failed: " + mounted.output;
    ToolResult written = run_shell("cd " + mnt + " && python3 " + script);
    // Done whether or not the script succeeded; a return before this would leave the mount behind
    // and the image in use.
    ToolResult unmounted = run_shell("umount " + mnt + " || fusermount -u " + mnt);
    if (written.exit_code != 0) return "filling the volume failed: " + written.output;
    if (unmounted.exit_code != 0) return "unmount failed: " + unmounted.output;
    return "";
  }

  const std::string prefix_, size_;
  bool made_ = false;
  // path_ points either into dir_ or into the shared folder, and stays empty when there is no
  // volume. Only dir_ belongs to this object and is deleted.
  std::string dir_, path_;
};
PristineVolume* PristineVolume::instance = nullptr;
PristineVolume* PristineVolume::filled = nullptr;
PristineVolume* PristineVolume::campaign = nullptr;

// Registration runs during static initialisation, since GoogleTest wants environments before the
// tests start. GoogleTest owns and deletes the objects; the static pointers only give access to
// them. Constructing one is cheap, as no image is made until path() is called.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(PristineVolume::instance = new PristineVolume("pristine", "8M"));
[[maybe_unused]] auto* const filled_environment =
    ::testing::AddGlobalTestEnvironment(PristineVolume::filled = new PristineVolume("filled", "64M"));
[[maybe_unused]] auto* const campaign_environment =
    ::testing::AddGlobalTestEnvironment(PristineVolume::campaign = new PristineVolume("campaign", "16M"));

}  // namespace

// exit_code keeps its initial -1 when the shell cannot be started, and gets the same value when
// the shell is killed by a signal, so a test for 0 covers both.
ToolResult run_shell(const std::string& command) {
  ToolResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  // The output is read to its end before pclose, because a command that writes more than the pipe
  // holds would otherwise not be able to finish normally.
  int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The environment text stands in front of the program's path, so the shell takes words such as
// NAME=1 as assignments for this one command.
ToolResult run_tool(const std::string& args, const std::string& env, bool faulty) {
  return run_shell(env + " " + (faulty ? NTFSMEND_FAULTY_BINARY : NTFSMEND_BINARY) + " " + args);
}

// A file that cannot be opened gives an empty vector, just as an empty file does; callers cannot
// tell the two apart.
std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  // Read in place, sized once: a volume is tens of MiB, and this build copies byte by byte.
  struct stat st {};
  if (fstat(fileno(f), &st) == 0 && st.st_size > 0) bytes.resize(static_cast<size_t>(st.st_size));
  size_t have = 0, n;
  while (true) {
    // The size from fstat is only a first guess. Once the buffer is full it grows by 64 KiB, and a
    // read of 0 bytes ends the loop: a file of 100 bytes is read whole, the buffer grows to 65636,
    // the next read gives 0, and the final resize cuts it back to 100.
    if (have == bytes.size()) bytes.resize(bytes.size() + 65536);
    if ((n = fread(bytes.data() + have, 1, bytes.size() - have, f)) == 0) break;
    have += n;
  }
  bytes.resize(have);
  fclose(f);
  return bytes;
}

// The ASSERT macros need a function returning void and leave only this one: after a failure the
// caller runs on with the test marked as failed.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  fclose(f);
}

// Starts a shell for each question and keeps no answer, so it is better not asked inside a tight
// loop.
bool have_tool(const char* name) {
  return run_shell(std::string("command -v ") + name + " || test -x /usr/sbin/" + name).exit_code == 0;
}

// Not a cheap query the first time: it may wait for another process's lock or build the whole
// volume.
bool volume_tools_present() { return !PristineVolume::instance->path().empty(); }
bool filled_volume_present() { return !PristineVolume::filled->path().empty(); }
bool campaign_volume_present() { return !PristineVolume::campaign->path().empty(); }

TestVolume::TestVolume(VolumeKind kind) {
  copy_from((kind == VolumeKind::filled     ? PristineVolume::filled
             : kind == VolumeKind::campaign ? PristineVolume::campaign
                                            : PristineVolume::instance)
                ->path());
}

TestVolume::TestVolume(const std::string& source_image) { copy_from(source_image); }

// An empty source is accepted, because a fixture such as PhaseDamage constructs its volume before
// SetUp can skip. The folder then exists but the image does not, and the sizes stay 0. As
// data_offset_of divides by the cluster size, a test has to check that the volume is present
// first.
void TestVolume::copy_from(const std::string& pristine) {
  dir_ = make_temp_dir();
  image_ = dir_ + "/volume.img";
  if (pristine.empty()) return;
  write_file(image_, read_file(pristine));
  std::vector<uint8_t> boot = read_file(image_);
  uint8_t* b = boot.data();
  EXPECT_EQ(ntfsmend::read_boot_geometry(b, &cluster_size_, &record_size_, false), 0);
  // The boot sector gives table positions in clusters, so the geometry has to be read first.
  // Cluster 4 with 4096-byte clusters gives offset 16384.
  mft_offset_ = ntfsmend::boot_mft_cluster(b) * cluster_size_;
  mirror_offset_ = ntfsmend::boot_mft_mirror_cluster(b) * cluster_size_;
  // NTFS leaves the backup's sector out of the sector total, so the total itself is the backup's
  // sector number: 16383 sectors of 512 bytes give 8388096, the last sector of an 8 MiB image.
  backup_boot_offset_ = ntfsmend::boot_total_sectors(b) * ntfsmend::boot_bytes_per_sector(b);
}

TestVolume::~TestVolume() {
  if (!dir_.empty()) run_shell("rm -rf " + dir_);
}

// Writes in place, without truncating, and applies no fixups. A patch over the last two bytes of a
// sector in a record therefore breaks its update sequence; edit_record_at is the way to change a
// record that must stay readable.
void TestVolume::patch(uint64_t offset, const std::vector<uint8_t>& bytes) {
  int fd = open(image_.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// On disk the last two bytes of each sector hold the update sequence number, so the true bytes are
// put back before the edit and swapped out again before the write. A record whose fixups do not
// match cannot be edited this way. An ASSERT inside the callback leaves only the callback, and the
// write still follows.
void TestVolume::edit_record_at(uint64_t offset, const std::function<void(uint8_t*, uint32_t)>& edit) {
  std::vector<uint8_t> all = read_file(image_);
  ASSERT_LE(offset + record_size_, all.size());
  std::vector<uint8_t> record(all.begin() + static_cast<long>(offset),
                              all.begin() + static_cast<long>(offset + record_size_));
  ASSERT_EQ(ntfsmend::post_read_fixup(record.data(), record_size_, false), 0);
  edit(record.data(), record_size_);
  ASSERT_EQ(ntfsmend::pre_write_fixup(record.data(), record_size_), 0);
  patch(offset, record);
}

// Finds the record by plain multiplication from the table's start, which holds only as long as the
// $MFT's first run reaches; hence low records. With 4096-byte clusters, byte 5000 is in VCN 1 at
// 904; if that maps to LCN 30, the result is 30 * 4096 + 904 = 123784. A missing attribute gives 0
// and a recorded failure.
uint64_t TestVolume::data_offset_of(uint64_t n, uint64_t byte, uint32_t type) {
  std::vector<uint8_t> all = read_file(image_);
  std::vector<uint8_t> record(all.begin() + static_cast<long>(mft_offset_ + n * record_size_),
                              all.begin() + static_cast<long>(mft_offset_ + (n + 1) * record_size_));
  EXPECT_EQ(ntfsmend::post_read_fixup(record.data(), record_size_, false), 0);
  uint8_t* data = ntfsmend::find_attribute(record.data(), record_size_, type, true, 0);
  EXPECT_NE(data, nullptr);
  if (!data) return 0;
  int64_t lcn = 0;
  bool sparse = false;
  EXPECT_EQ(ntfsmend::vcn_to_lcn(data, byte / cluster_size_, &lcn, &sparse), 0);
  return static_cast<uint64_t>(lcn) * cluster_size_ + byte % cluster_size_;
}

uint64_t TestVolume::record_named(const char* name) {
  std::vector<uint8_t> all = read_file(image_);
  const size_t length = strlen(name);
  // NTFS keeps records 0 to 15 for its own files, so the search starts at 16 and a result of 0 can
  // mean "none". The search also stops at record 4096 or the end of the image, and takes the table
  // to be in one piece.
  for (uint64_t n = 16; mft_offset_ + (n + 1) * record_size_ <= all.size() && n < 4096; ++n) {
    std::vector<uint8_t> record(all.begin() + static_cast<long>(mft_offset_ + n * record_size_),
                                all.begin() + static_cast<long>(mft_offset_ + (n + 1) * record_size_));
    if (ntfsmend::post_read_fixup(record.data(), record_size_, false) != 0 || !ntfsmend::has_file_magic(record.data()))
      continue;
    ntfsmend::AttributeWalk walk = ntfsmend::attribute_walk_begin(record.data(), record_size_);
    while (uint8_t* a = ntfsmend::next_attribute(walk)) {
      if (ntfsmend::attr_type(a) != ntfsmend::attr_file_name || ntfsmend::attr_is_non_resident(a)) continue;
      const uint8_t* value = ntfsmend::resident_value(a);
      // In a $FILE_NAME value byte 64 counts the name's UTF-16 units and the name starts at 66:
      // for "l1" the count is 2 and the units are at 66 and 68. The comparison is case-sensitive.
      // As the walk goes on through the record's other names, a hard link's name finds the file
      // too.
      if (value[64] != length) continue;
      bool same = true;
      for (size_t i = 0; i < length && same; ++i) same = ntfsmend::get_u16(value + 66 + 2 * i) == uint8_t(name[i]);
      if (same) return n;
    }
  }
  return 0;
}

// Bits count from the lowest of each byte: bit 19 is bit 3 of byte 2. An offset past the image
// reads as a clear bit.
bool TestVolume::bit_of(uint64_t record, uint64_t bit, uint32_t type) {
  uint64_t at = data_offset_of(record, bit / 8, type);
  std::vector<uint8_t> all = read_file(image_);
  return at < all.size() && (all[at] >> (bit % 8) & 1);
}

void TestVolume::set_bit_of(uint64_t record, uint64_t bit, bool on, uint32_t type) {
  uint64_t at = data_offset_of(record, bit / 8, type);
  std::vector<uint8_t> all = read_file(image_);
  ASSERT_LT(at, all.size());
  uint8_t byte = all[at];
  // Only the addressed bit changes: clearing bit 19 in a byte 0xFF uses the mask 1 << 3 and leaves
  // 0xF7. The single byte is then written back, so the rest of the image keeps its content.
  byte = static_cast<uint8_t>(on ? byte | 1 << (bit % 8) : byte & ~(1 << (bit % 8)));
  patch(at, {byte});
}

// The volume is unmounted even when the command fails, so that the image is free again for the
// checker. The command's own failure is reported ahead of an unmount failure.
std::string TestVolume::in_mount(const std::string& command, bool read_only) {
  std::string mnt = dir_ + "/mnt";
  mkdir(mnt.c_str(), 0700);
  ToolResult mounted = run_shell(std::string("ntfs-3g ") + (read_only ? "-o ro " : "") + image_ + " " + mnt);
  if (mounted.exit_code != 0) return "ntfs-3g mount failed: " + mounted.output;
  ToolResult done = run_shell("cd " + mnt + " && " + command);
  ToolResult unmounted = run_shell("umount " + mnt + " || fusermount -u " + mnt);
  if (done.exit_code != 0) return command + " failed: " + done.output;
  return unmounted.exit_code == 0 ? "" : "unmount failed: " + unmounted.output;
}

// Without FUSE or ntfs-3g both the list and the error are empty, so a caller cannot take an empty
// list for an empty volume. With every_readable a failed mount gives the same result.
std::string TestVolume::live_files(std::string* error, bool every_readable) const {
  *error = "";
  if (access("/dev/fuse", R_OK | W_OK) != 0 || !have_tool("ntfs-3g")) return "";
  std::string mnt = dir_ + "/mnt";
  mkdir(mnt.c_str(), 0700);
  ToolResult mounted = run_shell("ntfs-3g -o ro " + image_ + " " + mnt);
  if (mounted.exit_code != 0) {
    if (!every_readable) *error = "ntfs-3g mount failed: " + mounted.output;
    return "";
  }
  // Sorting by byte value makes lists from two mounts comparable as text. The tolerant form hashes
  // file by file and ends in true, so unreadable files just drop out; the strict form lets a
  // failing sha256sum show in the exit code. xargs splits at newlines only, which keeps names with
  // spaces whole, and -r stops it from hashing empty input when there are no files.
  ToolResult listed =
      every_readable
          ? run_shell("cd " + mnt + " && find . -type f 2>/dev/null | LC_ALL=C sort | "
                                    "while IFS= read -r f; do sha256sum \"$f\" 2>/dev/null; done; true")
          : run_shell("cd " + mnt + " && find . -type f | LC_ALL=C sort | xargs -r -d '\\n' sha256sum");
  run_shell("umount " + mnt + " || fusermount -u " + mnt);
  if (listed.exit_code != 0) *error = "reading the files failed: " + listed.output;
  return listed.output;
}

// An empty answer also comes back when FUSE or ntfs-3g is missing, so it proves a good mount only
// where both are present.
std::string TestVolume::mount_check() const {
  if (access("/dev/fuse", R_OK | W_OK) != 0 || !have_tool("ntfs-3g")) return "";
  std::string mnt = dir_ + "/mnt";
  mkdir(mnt.c_str(), 0700);
  ToolResult mounted = run_shell("ntfs-3g -o ro " + image_ + " " + mnt);
  if (mounted.exit_code != 0) return "ntfs-3g mount failed: " + mounted.output;
  ToolResult listed = run_shell("ls " + mnt);
  run_shell("umount " + mnt + " || fusermount -u " + mnt);
  if (listed.exit_code != 0) return "listing failed: " + listed.output;
  return "";
}

}  // namespace ntfsmend_test
