// Times one ntfsmend check of a volume with 100,000 files, every phase on (the $LogFile replay, the MFT
// scan and the orphan search included), against `ntfsfix -n` and against reading the $MFT with dd (the
// floor for any tool that reads every record). The volume is built once with mkntfs and an ntfs-3g
// mount, then kept in the build folder.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"
#include "tools/bench/bench_table.hpp"

namespace {

// Measures how long an ntfsmend check takes on a large NTFS volume, beside two reference commands
// on the same image. main reuses the cached image or has build_volume make it, then
// mft_read_command turns the $MFT's run list into a chain of dd commands. The image is read once
// in full before seconds_of runs the three commands one after another, taking wall and CPU time
// for each. The ratios are printed, and one row goes to the closing table without a goal.
constexpr int folders = 100, files_per_folder = 1000;

int shell(const std::string& command) { return std::system(command.c_str()); }

// Works on a ".partial" file and renames it only when every step succeeded. main takes the mere
// presence of the final name as a finished volume, so an interrupted build must not leave one
// there; the next attempt deletes the partial file and starts again.
bool build_volume(const std::string& dir, const std::string& image) {
  std::string partial = image + ".partial", mnt = dir + "/mnt";
  mkdir(dir.c_str(), 0755);
  mkdir(mnt.c_str(), 0755);
  if (shell("rm -f " + partial + " && truncate -s 768M " + partial + " && mkntfs -F -Q -q " + partial) != 0) return false;
  if (shell("ntfs-3g " + partial + " " + mnt) != 0) return false;
  bool ok = true;
  for (int d = 0; d < folders && ok; ++d) {
    std::string folder = mnt + "/d" + std::to_string(d);
    ok = mkdir(folder.c_str(), 0755) == 0;
    for (int f = 0; f < files_per_folder && ok; ++f) {
      int fd = creat((folder + "/file" + std::to_string(f) + ".dat").c_str(), 0644);
      ok = fd >= 0 && close(fd) == 0;
    }
    if (d % 10 == 9) fprintf(stderr, "  %d files made\n", (d + 1) * files_per_folder);
  }
  // The unmount stands to the left of "&& ok" so that it also runs after a failed file creation.
  ok = shell("umount " + mnt + " || fusermount -u " + mnt) == 0 && ok;
  return ok && rename(partial.c_str(), image.c_str()) == 0;
}

// RUSAGE_CHILDREN covers only children that have ended and been waited for. std::system waits for
// its shell, so the difference between two calls around a command is the CPU time of that command.
double cpu_seconds_of_children() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double wall = 0;
  double cpu = 0;  // user and system time: on a loaded machine it moves far less than the wall time
};

Timing seconds_of(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  const double cpu_before = cpu_seconds_of_children();
  // The parentheses make the redirection cover a whole "&&" chain, not just its last command. The
  // exit code is only reported; a non-zero one does not discard the timing.
  int rc = shell("(" + command + ") >/dev/null 2>&1");
  Timing t{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
           cpu_seconds_of_children() - cpu_before};
  fprintf(stderr, "  %.3f s, cpu %.3f s (exit %d): %s\n", t.wall, t.cpu, WIFEXITED(rc) ? WEXITSTATUS(rc) : -1,
          command.c_str());
  return t;
}

// dd commands that read every run of the $MFT.
std::string mft_read_command(const std::string& image) {
  int fd = open(image.c_str(), O_RDONLY);
  ntfsmend::VolumeGeometry v{};
  // An empty string tells main that the $MFT could not be located.
  if (fd < 0 || ntfsmend::load_volume_geometry(fd, &v, false) != ntfsmend::BootLoad::ok) return "";
  ntfsmend::MftRuns runs =
      ntfsmend::collect_mft_runs(fd, v.boot, ntfsmend::boot_mft_cluster(v.boot), v.record_size, v.clusters, false);
  close(fd);
  // A harmless first command lets every run be appended in the same way with " && dd".
  std::string command = "true";
  for (const auto& f : runs) {
    // NTFS stores the start of a run as a difference from the previous run's start, so lcn lives
    // across the pairs of one list and begins at 0 for the next.
    int64_t lcn = 0, length = 0;
    bool sparse = false;
    size_t at = 0;
    // The decoder returns the bytes it used, which moves the offset to the next pair; zero or less
    // ends the list.
    for (int used; (used = ntfsmend::decode_mapping_pair(f.mapping_pairs.data() + at, f.mapping_pairs.size() - at,
                                                         &lcn, &length, &sparse)) > 0;
         at += static_cast<size_t>(used)) {
      // A sparse run has no clusters on disk, so there is nothing for dd to read.
      if (sparse) continue;
      // The flags make skip and count byte values while bs stays at 1 MiB. With 4096-byte
      // clusters, a run of 16 clusters at cluster 4 becomes skip=16384 count=65536.
      command += " && dd if=" + image + " of=/dev/null bs=1M iflag=skip_bytes,count_bytes skip=" +
                 std::to_string(lcn * v.cluster_size) + " count=" + std::to_string(length * v.cluster_size);
    }
  }
  return command;
}

}  // namespace

int main() {
  const std::string dir = BENCH_CACHE_DIR, image = dir + "/volume-100k.img";
  if (access(image.c_str(), R_OK) != 0) {
    fprintf(stderr, "bench_ntfsmend: building a volume with %d files (once)...\n", folders * files_per_folder);
    if (access("/dev/fuse", R_OK | W_OK) != 0 || !build_volume(dir, image)) {
      fprintf(stderr, "bench_ntfsmend: cannot build the volume (needs mkntfs, ntfs-3g and FUSE); skipped\n");
      return 0;
    }
  }
  std::string dd = mft_read_command(image);
  if (dd.empty()) {
    fprintf(stderr, "bench_ntfsmend: cannot locate the $MFT of %s\n", image.c_str());
    return 1;
  }
  shell("cat " + image + " >/dev/null");  // the same warm page cache for every tool
  Timing mend = seconds_of(std::string(NTFSMEND_BINARY) +
                           " -n --replay-log --fix-mft --rebuild-index --sd-cleanup --rebuild-bitmap --fix-sparse " + image);
  Timing fix = seconds_of("ntfsfix -n " + image);
  Timing floor = seconds_of(dd);
  printf("ntfsmend check: %.3f s, ntfsfix -n: %.3f s, $MFT read with dd: %.3f s\n", mend.wall, fix.wall, floor.wall);
  printf("ratio ntfsmend / ntfsfix -n: %.2f\n", mend.wall / fix.wall);
  printf("ratio ntfsmend / $MFT read (limit): %.2f\n", mend.wall / floor.wall);
  printf("cpu ratio ntfsmend / $MFT read: %.2f (%.3f s / %.3f s)\n", mend.cpu / floor.cpu, mend.cpu, floor.cpu);
  // With an empty goal the row shows "-" as its verdict, so the final true has no effect.
  bench::table_row("ntfsmend full check time / $MFT read", bench::printed("%.2f", mend.wall / floor.wall), "",
                   bench::printed("$MFT read %.3f s", floor.wall), true);
  return 0;
}
