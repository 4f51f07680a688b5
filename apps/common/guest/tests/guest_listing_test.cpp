// Readers of probe and directory listings, with malformed and hostile replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>

#include "apps/common/guest/guest_listing.hpp"
#include "qvwin/base/utf8_text.hpp"

namespace apps {
namespace {

// Lines end in "\n" or "\r\n", and blank ones give no record. Values are unescaped, so
// "%2Fdev%2Fsdb" reads as "/dev/sdb". The broken byte 0xff becomes U+FFFD, and a missing key reads
// as empty text.
TEST(GuestListing, RecordsFromLines) {
    auto records = parse_guest_records(
        "kind=block&path=%2Fdev%2Fsdb&size=10\r\n\r\nkind=summary&block_count=1\nx=\xff");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(record_text(records[0], "size"), "10");
    EXPECT_EQ(record_text(records[0], "path"), "/dev/sdb");
    EXPECT_EQ(record_text(records[1], "block_count"), "1");
    EXPECT_EQ(record_text(records[2], "x"), "\uFFFD");
    EXPECT_EQ(record_text(records[2], "missing"), "");
    EXPECT_TRUE(parse_guest_records("").empty());
    EXPECT_TRUE(parse_guest_records("\n\r\n\n").empty());
}

// Checks which nodes count as volumes of a disk, how the disk may be named, and which volume is
// picked as the Windows one.
TEST(GuestListing, VolumesOfADisk) {
    std::vector<StorageNode> nodes = {
        {{"kind", "block"}, {"path", "/dev/sdb"}},
        {{"kind", "block"},
         {"path", "/dev/sdb1"},
         {"parent", "sdb"},
         {"id_type", "ntfs"},
         {"size", "1000"},
         {"id_label", "DATA"},
         {"id_label_utf8", ""}},
        {{"kind", "block"}, {"path", "/dev/sdc1"}, {"parent", "sdc"}, {"id_type", "ext4"}},
        {{"kind", "lv"}, {"path", "/dev/vg/x"}, {"parent", "sdb"}, {"id_type", "xfs"}},
        {{"kind", "block"},
         {"path", "/dev/sdb2"},
         {"parent", "sdb"},
         {"id_type", "vfat"},
         {"size", "-3"},
         {"id_label", "X"},
         {"id_label_utf8", "Ünï"}},
        {{"kind", "block"}, {"class", "disk"}, {"name", "nbd0"}, {"path", "/dev/nbd0"}},
    };
    // sdc1 is left out for its other parent, and the logical volume for its kind although its
    // parent is sdb. The first label falls back to id_label because the UTF-8 one is empty; the
    // second prefers the UTF-8 one. The size "-3" reads as 0.
    EXPECT_EQ(find_block_device(nodes, "/dev/sdb"),
              (std::vector<VolumeItem>{{"/dev/sdb1", "ntfs", "DATA", 1000},
                                       {"/dev/sdb2", "vfat", "Ünï", 0}}));
    EXPECT_EQ(find_block_device(nodes, "sdb").size(), 2u);
    EXPECT_EQ(find_block_device(nodes, "/dev//dev/sdb").size(), 2u);  // every leading "/dev/" goes
    // Taking off the leading "/dev/" leaves "dev/sdb", which no longer begins with "/dev/" and
    // matches no parent.
    EXPECT_EQ(find_block_device(nodes, "/dev/dev/sdb").size(), 0u);
    // A file system directly on the disk, without partitions, makes the disk its own volume. It is
    // matched by its full path, so the bare name "sdd" finds nothing.
    std::vector<StorageNode> whole = {
        {{"kind", "block"}, {"path", "/dev/sdd"}, {"id_type", "ext4"}}};
    EXPECT_EQ(find_block_device(whole, "/dev/sdd").size(), 1u);
    EXPECT_EQ(find_block_device(whole, "sdd").size(), 0u);
    // nbd0 is the node here that carries a class and a name; the list with just sdd has no such
    // node and gives none.
    EXPECT_EQ(partition_device_path(nodes), "/dev/nbd0");
    EXPECT_EQ(partition_device_path(whole), std::nullopt);

    std::vector<VolumeItem> volumes = {{"/dev/a", "vfat", "EFI", 100},
                                       {"/dev/b", "ntfs", "", 50},
                                       {"/dev/c", "ntfs", "Data", 50},
                                       {"/dev/d", "ext4", "", 90}};
    // NTFS goes before size: the vfat volume of 100 and the ext4 one of 90 both lose to an NTFS
    // volume of 50. Of the two NTFS volumes of equal size, the labelled second one is taken.
    EXPECT_EQ(find_windows_volume(volumes), "/dev/c");
    // A volume labelled EFI, in either case, is not picked even when it is alone. The label has to
    // match in full, so "EFI2" is still picked.
    EXPECT_EQ(find_windows_volume(std::vector<VolumeItem>{{"/dev/e", "vfat", "efi", 9}}),
              std::nullopt);
    EXPECT_EQ(find_windows_volume(std::vector<VolumeItem>{{"/dev/e", "vfat", "EFI2", 9}}),
              "/dev/e");
}

// Of nine records five become entries. "..", the side name and the two records without a name are
// dropped. A name that is present but empty is kept, and so is the side name in other letter case.
TEST(GuestListing, DirectoryEntries) {
    std::vector<GuestRecord> records = {
        {{"name", "a.txt"}, {"size", "12"}},
        {{"name", ".."}},
        {{"kind", "file"}},
        {{"name", ".kestrelvane-streams"}},
        {{"name", ".Kestrelvane-streams"}},
        {{"name", ""}},
        {{"name", "d"}, {"kind", "directory"}, {"error", "5"}, {"mtime", "1700000000.5"}},
        {{"name", "e"}, {"error", "x"}, {"type", "symlink"}},
        {{"more", "1"}, {"next_offset", "4096"}},
    };
    std::vector<DirEntry> entries = read_dir_entries(records, "/mnt/x");
    ASSERT_EQ(entries.size(), 5u);
    // With neither kind nor type given, the entry is a regular file, and its path is the listed
    // folder joined with the name.
    EXPECT_EQ(entries[0],
              (DirEntry{"a.txt", "/mnt/x/a.txt", "", "regular", std::nullopt, 12, false}));
    EXPECT_EQ(entries[1].name, ".Kestrelvane-streams");
    EXPECT_EQ(entries[2].name, "");
    // The modification time stays text, with its fraction, while the error "5" becomes a number.
    EXPECT_EQ(entries[3], (DirEntry{"d", "/mnt/x/d", "1700000000.5", "directory", 5, 0, true}));
    // An error that is no number reads as no error, and the entry itself is kept.
    EXPECT_EQ(entries[4].error, std::nullopt);
    EXPECT_EQ(entries[4].type, "symlink");
}

// A name with a slash or a NUL drops the record, which takes out three of the ten. A reported path
// that leads elsewhere does not: the entry stays and gets a path inside the folder.
TEST(GuestListing, HostileEntries) {
    std::vector<GuestRecord> records = {
        {{"name", "../../etc"}, {"path", "/etc"}},
        {{"name", "a/b"}},
        {{"name", std::string("nul\0name", 8)}},
        {{"name", "ok"}, {"path", "/mnt/x/../../root/.ssh"}},
        {{"name", "ok2"}, {"path", "/elsewhere/ok2"}},
        {{"name", "ok3"}, {"path", "/mnt/x/./ok3"}},
        {{"name", "ok4"}, {"path", "/mnt/x//ok4"}},
        {{"name", "line\nfeed\x1b[2J"}, {"size", "18446744073709551616"}, {"error", "2147483648"}},
        {{"name", "neg"}, {"size", "-1"}, {"error", "-2147483648"}},
        {{"name", "big"}, {"size", "99999999999999999999999999999"}, {"error", "+7"}},
    };
    std::vector<DirEntry> entries = read_dir_entries(records, "/mnt/x");
    ASSERT_EQ(entries.size(), 7u);
    // Every entry stays inside the listed folder.
    for (const DirEntry& e : entries) {
        EXPECT_TRUE(e.path.starts_with("/mnt/x/") && e.path.ends_with("/" + e.name)) << e.path;
        EXPECT_EQ(e.path.find("/."), std::string::npos) << e.path;
    }
    // A doubled slash does not leave the folder, so this reported path is kept as it came.
    EXPECT_EQ(entries[3].path, "/mnt/x//ok4");
    // Control characters are part of the name, kept as they came.
    EXPECT_EQ(entries[4].name, "line\nfeed\x1b[2J");
    // 18446744073709551616 is 2^64, one past the largest size, and reads as 0 rather than as a
    // cut-off number. The error 2147483648 is likewise one past the 32-bit range and reads as
    // none.
    EXPECT_EQ(entries[4].size, 0u);
    EXPECT_EQ(entries[4].error, std::nullopt);
    EXPECT_EQ(entries[5].size, 0u);
    // The lowest 32-bit value still fits and has to be kept.
    EXPECT_EQ(entries[5].error, -2147483648);
    EXPECT_EQ(entries[6].size, 0u);
    // A leading plus sign is accepted.
    EXPECT_EQ(entries[6].error, 7);
}

// A page read line by line gives the entries its records read into maps give: escapes, keys
// given twice, broken UTF-8, hostile names and paths, and the control records between them.
TEST(GuestListing, PageReadsAsItsRecords) {
    // The key "na%6De" unescapes to "name", and one line gives the name twice. The paths try the
    // near misses: a doubled slash, a sibling folder, and "/mnt/x_ok7", which shares the folder's
    // beginning without being inside it.
    const std::string body =
        "name=a.txt&size=12&path=%2Fmnt%2Fx%2Fa.txt&kind=file&mtime=1700000000.5\n"
        "name=..\r\n"
        "\n"
        "kind=file\n"
        "na%6De=escaped%20key&size=1\n"
        "name=twice&name=kept&type=symlink&error=x\n"
        "name=%2E%2E%2Fetc&path=%2Fetc\n"
        "name=a%2Fb\n"
        "name=nul%00name\n"
        "name=ok&path=%2Fmnt%2Fx%2F..%2F..%2Froot\n"
        "name=ok4&path=%2Fmnt%2Fx%2F%2Fok4\n"
        "name=ok5&path=/mnt/x/ok5\n"
        "name=ok6&path=/mnt/y/ok6\n"
        "name=ok7&path=/mnt/x_ok7\n"
        "name=\xff\xfe&kind=directory&error=-5\n"
        "name=\xc3\xa9t\xc3\xa9&path=/mnt/x/%C3%A9t%C3%A9&size=%2B7\n"
        "more=1&next_offset=4096&name=control\n"
        "=novalue&name\n"
        "name=.kestrelvane-streams\r";
    // The page's records without its control record, as the listing read them.
    std::vector<GuestRecord> records = parse_guest_records(body);
    // The control record also carries a name, so it would turn up as an entry if it were left in
    // the list.
    std::erase_if(records, [](const GuestRecord& r) { return record_text(r, "more") == "1"; });
    // The odd spellings of the folder matter because reported paths are compared with it; both
    // readers have to agree for the root, a doubled or trailing slash and a dot segment as well.
    for (std::string_view dir : {"/mnt/x", "/", "/mnt//x", "/mnt/x/", "/mnt/./x"}) {
        ListingPage page = read_listing_page(body, dir);
        EXPECT_TRUE(page.entries == read_dir_entries(records, dir)) << dir;
        EXPECT_EQ(page.next_offset, 4096u);
        EXPECT_FALSE(page.unreadable);
    }
    ListingPage page = read_listing_page(body, "/mnt/x");
    ASSERT_EQ(page.entries.size(), 12u);
    EXPECT_EQ(page.entries[0], (DirEntry{"a.txt", "/mnt/x/a.txt", "1700000000.5", "regular",
                                         std::nullopt, 12, false}));
    // Index 1 comes from the line with the escaped key. At index 2 the name was given as "twice"
    // and then "kept", and the last value counts.
    EXPECT_EQ(page.entries[1].name, "escaped key");
    EXPECT_EQ(page.entries[2].name, "kept");
}

// Control records steer the paging: "incomplete" reports a failed read, "more" gives the offset of
// the next page.
TEST(GuestListing, PageControlRecords) {
    ListingPage cut =
        read_listing_page("name=a\nincomplete=1&error=5&message=reading%20failed\nname=b\n", "/d");
    ASSERT_TRUE(cut.unreadable);
    EXPECT_EQ(cut.unreadable->message, "reading failed");
    EXPECT_EQ(cut.unreadable->error, 5u);
    // The value has to be 1: "incomplete=0" reports nothing, just as "more=2" further down sets no
    // offset.
    EXPECT_FALSE(read_listing_page("incomplete=0\nname=a\n", "/d").unreadable);
    // An unreadable offset reads as 0, the same as a page that has no next one.
    EXPECT_EQ(read_listing_page("name=a\nmore=1&next_offset=x\n", "/d").next_offset, 0u);
    // With two such records, the later one sets the offset.
    EXPECT_EQ(read_listing_page("more=1&next_offset=9\nmore=1&next_offset=12\n", "/d").next_offset,
              12u);
    EXPECT_EQ(read_listing_page("more=2&next_offset=9\n", "/d").next_offset, 0u);
}

// The folder "z" leads although its name sorts last. After it, names are compared in lower case,
// so "a" comes before "A.txt", and "A.txt" and "a.txt" count as equal and keep their listed order.
// "Éa" before "éb" shows that lowering goes beyond ASCII.
TEST(GuestListing, DefaultOrderAndTaking) {
    std::vector<GuestRecord> records = {
        {{"name", "B"}},
        {{"name", "abcd"}},
        {{"name", "a"}},
        {{"name", "C"}},
        {{"name", "z"}, {"kind", "directory"}},
        {{"name", "abc"}},
        {{"name", "A.txt"}},
        {{"name", "a.txt"}},
        {{"name", "Éa"}},
        {{"name", "éb"}},
    };
    std::vector<std::string> names;
    for (const DirEntry& e : sorted_dir_entries(records, "/")) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "A.txt", "a.txt", "abc", "abcd", "B", "C",
                                               "Éa", "éb"}));

    // A folder and a file share one name, and the file is taken although the folder is listed
    // first. The search minds letter case, so "A" finds nothing.
    std::vector<GuestRecord> both = {{{"name", "a"}, {"kind", "directory"}},
                                     {{"name", "a"}, {"size", "3"}}};
    std::optional<DirEntry> taken = take_dir_entry_by_name(read_dir_entries(both, "/d"), "a");
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->is_dir);
    EXPECT_EQ(taken->size, 3u);
    EXPECT_EQ(take_dir_entry_by_name(read_dir_entries(both, "/d"), "A"), std::nullopt);
    EXPECT_TRUE(is_side_metadata_name(".kestrelvane-winmeta"));
    // The trailing space makes it a different name, which has to stay visible.
    EXPECT_FALSE(is_side_metadata_name(".kestrelvane-winmeta "));
}

// The first entries of the default order, found alone, are those the whole order puts first,
// equal names in the order they were listed.
TEST(GuestListing, FirstEntriesOfTheDefaultOrder) {
    // Four spellings of "a.txt" and two of "b.jpg" are equal once lowered, so picking the first
    // few in the wrong listed order would show. "x" and "y" are made folders.
    std::vector<GuestRecord> records;
    for (const char* name : {"b.jpg", "A.txt", "y", "a.TXT", "B.JPG", "x", "a.txt", "é", "A.TXT"})
        records.push_back(
            {{"name", name}, {"kind", name[0] == 'x' || name[0] == 'y' ? "directory" : "file"}});
    const std::vector<DirEntry> listed = read_dir_entries(records, "/d");
    std::vector<DirEntry> ordered = listed;
    sort_dir_entries(ordered);
    std::vector<std::string> order_names;
    for (const DirEntry& e : ordered) order_names.push_back(e.name);
    ASSERT_EQ(order_names, (std::vector<std::string>{"x", "y", "A.txt", "a.TXT", "a.txt", "A.TXT",
                                                     "b.jpg", "B.JPG", "é"}));
    // Runs from 0 to one past the number of entries: asking for none gives an empty list, and
    // asking for too many gives what there is.
    for (std::size_t count = 0; count <= listed.size() + 1; ++count) {
        std::vector<std::string> first;
        // The results are positions in the listed order, not entries, so they are looked up in the
        // unsorted list.
        for (std::uint32_t i : first_dir_entries_in_order(listed, count))
            first.push_back(listed[i].name);
        const std::size_t expected = std::min(count, order_names.size());
        EXPECT_EQ(first, std::vector<std::string>(
                             order_names.begin(),
                             order_names.begin() + static_cast<std::ptrdiff_t>(expected)))
            << count;
    }
}

// The folder order of names that share long beginnings, differ only in case or past the
// sixteenth byte, lower beyond ASCII, or repeat: the same as comparing whole lowered names, equal
// names in their listed order, for the whole folder and for its first entries found alone.
// Seeded random folders beside the aimed names.
TEST(GuestListing, FolderOrderOfAlikeNames) {
    // "sixteen_bytes_ab" is exactly sixteen bytes long, with neighbours of fifteen and seventeen,
    // so names end just before, at and just after that edge. Others are prefixes of each other,
    // and the accented ones change only when lowering goes beyond ASCII.
    const std::vector<std::string> aimed = {
        "IMG_0001.JPG", "img_0001.jpg", "IMG_0001.JPG", "IMG_00010.JPG", "IMG_0001",
        "a_very_long_shared_beginning_1", "A_VERY_LONG_SHARED_BEGINNING_0", "a_very_long_shared_beginning",
        "sixteen_bytes_ab", "sixteen_bytes_aB", "sixteen_bytes_a", "sixteen_bytes_abc",
        "\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89_and_more_than_sixteen",
        "Z", "z", "", "~", "0"};
    // A small set of parts in both letter cases makes joined names repeat or differ by case alone,
    // which random letters would seldom do.
    const std::vector<std::string> parts = {"a", "A", "img_", "IMG_", "\xc3\x89", "\xc3\xa9", "0", "9",
                                            "long_shared_part_", ".jpg", "_"};
    const auto entry = [](std::string name, bool is_dir) {
        DirEntry made;
        made.name = std::move(name);
        made.is_dir = is_dir;
        return made;
    };
    // The seed is fixed, so a failing folder number can be looked at again by running the test
    // once more.
    std::mt19937 random(96);
    // Folder 0 holds the aimed names and folder 1 the long shared beginnings; the 38 after them
    // are random.
    for (int folder = 0; folder < 40; ++folder) {
        std::vector<DirEntry> listed;
        if (folder == 0) {
            // Positions 3, 10 and 17 become folders; the last of these is the empty name.
            for (std::size_t i = 0; i < aimed.size(); ++i) listed.push_back(entry(aimed[i], i % 7 == 3));
        } else if (folder == 1) {
            // Every name alike in its first sixteen bytes but for letter case.
            for (std::size_t i = 0; i < 200; ++i)
                listed.push_back(entry((i % 2 ? "Shared_Beginning_" : "shared_beginning_") + parts[random() % parts.size()] +
                                           std::to_string(random() % 50),
                                       i % 9 == 4));
        } else {
            // Gives 1 to 300 entries. The folder is not left empty, so listed.size() - 1 below
            // cannot wrap round.
            const std::size_t count = random() % 300 + 1;
            for (std::size_t i = 0; i < count; ++i) {
                std::string name;
                // Joins up to five parts; none at all gives an empty name, which also has to sort.
                for (std::size_t p = random() % 6; p > 0; --p) name += parts[random() % parts.size()];
                listed.push_back(entry(name, random() % 5 == 0));
            }
        }
        std::vector<std::uint32_t> expected(listed.size());
        for (std::uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
        // The slow but plain reference order: positions are sorted by whole lowered names, and the
        // stable sort keeps equal ones as listed. Negating is_dir puts folders first, since false
        // sorts before true.
        std::stable_sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) {
            return std::tuple(!listed[a].is_dir, qvwin::unicode_lower(listed[a].name)) <
                   std::tuple(!listed[b].is_dir, qvwin::unicode_lower(listed[b].name));
        });
        // Each entry made unique by its size, so equal names show their order.
        for (std::size_t i = 0; i < listed.size(); ++i) listed[i].size = i;
        // Sorts a copy, as the listed order is still needed below to turn positions into entries.
        std::vector<DirEntry> ordered = listed;
        sort_dir_entries(ordered);
        std::vector<std::uint64_t> got, want;
        for (const DirEntry& e : ordered) got.push_back(e.size);
        for (std::uint32_t i : expected) want.push_back(i);
        EXPECT_EQ(got, want) << "folder " << folder;
        // The first rows alone, as many as a window shows or more than there are.
        for (std::size_t count : {std::size_t{1}, std::size_t{2}, listed.size() / 3, listed.size() - 1,
                                  listed.size() + 1, std::size_t{random() % 400}}) {
            // The sizes equal the listed positions, so this list can be compared directly with the
            // beginning of the reference order.
            std::vector<std::uint64_t> first;
            for (std::uint32_t i : first_dir_entries_in_order(listed, count)) first.push_back(listed[i].size);
            EXPECT_EQ(first, std::vector<std::uint64_t>(want.begin(), want.begin() + std::min(count, want.size())))
                << "folder " << folder << ", first " << count;
        }
    }
}

// Checks how a partition is matched to its device, and when a disk counts as holding Apple volumes
// alone.
TEST(DeviceListing, ChildDeviceAndAppleVolumes) {
    std::vector<StorageNode> nodes = {
        {{"kind", "block"}, {"path", "/dev/nbd10p1"}, {"id_type", "ext4"}},
        {{"kind", "block"}, {"path", "/dev/nbd1"}},
        {{"kind", "lv"}, {"path", "/dev/nbd1p9"}, {"id_type", "xfs"}},
        {{"kind", "block"}, {"path", "/dev/nbd1p1"}, {"id_type", "ntfs"}},
    };
    // "/dev/nbd10p1" also begins with "/dev/nbd1" and is listed first, but it belongs to another
    // device. "/dev/nbd1p9" fits by name and is passed over as a logical volume.
    EXPECT_EQ(child_device_path(nodes, "/dev/nbd1"), "/dev/nbd1p1");
    EXPECT_EQ(child_device_path(nodes, "/dev/nbd2"), std::nullopt);

    VolumeItem efi{"/dev/sda1", "vfat", "EFI", 1};
    VolumeItem apfs{"/dev/sda2", "apfs", "", 1};
    VolumeItem ntfs{"/dev/sda3", "ntfs", "", 1};
    // An EFI volume beside an APFS one does not change the answer, but alone it is not enough. One
    // NTFS volume or an empty list makes it false, and HFS+ counts like APFS.
    EXPECT_TRUE(only_apple_volumes(std::vector{efi, apfs}));
    EXPECT_FALSE(only_apple_volumes(std::vector{efi}));
    EXPECT_FALSE(only_apple_volumes(std::vector{apfs, ntfs}));
    EXPECT_FALSE(only_apple_volumes(std::vector<VolumeItem>{}));
    EXPECT_TRUE(only_apple_volumes(std::vector{VolumeItem{"/dev/x", "hfsplus", "", 0}}));
}

}  // namespace
}  // namespace apps
