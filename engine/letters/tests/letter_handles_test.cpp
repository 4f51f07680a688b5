// Handles of a letter write only over bytes they saw: appends go to the end the guest has now, a
// handle whose file the guest replaced reaches no other file, two names of one file share its size,
// and a case-only rename replaces nothing. Checked in the guest, through the mounted letter and
// through the letter's own operations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "letter_fixture.hpp"
#include "letter_handle.hpp"
#include "qvproto/guest_frame.hpp"

namespace letters::testing {
namespace {

using vellumd::testing::run_shell;

constexpr std::uint32_t kOpenExisting = 1;

// Bytes written in the guest at an offset, as another program there writes them.
void guest_put(LetterFixture& f, const std::string& relative, std::uint64_t offset, const std::string& bytes) {
    vellumd::testing::GuestClient client = f.agent().connect();
    std::string body = vellumd::testing::encode_form({{"offset", std::to_string(offset)},
                                                      {"path", std::string(kVolumeRoot) + "/" + relative},
                                                      {"session", kSession},
                                                      {"truncate", "0"}}) +
                       "\n\n" + bytes;
    auto reply = client.call_raw(static_cast<std::uint16_t>(qvproto::GuestOp::writeFile), body, 2);
    EXPECT_EQ(reply.status, 0u) << reply.message();
}

std::uint32_t guest_move(LetterFixture& f, const std::string& from, const std::string& to) {
    return f.guest(qvproto::GuestOp::moveItem, {{"source", std::string(kVolumeRoot) + "/" + from},
                                                {"destination", std::string(kVolumeRoot) + "/" + to}})
        .status;
}

std::uint32_t guest_delete(LetterFixture& f, const std::string& relative) {
    return f.guest(qvproto::GuestOp::deleteItem, {{"path", std::string(kVolumeRoot) + "/" + relative}}).status;
}

// A volume whose files are put there before it is served; `links` name a second name of a file.
std::string volume_content(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& files,
                           const std::vector<std::pair<std::string, std::string>>& links) {
    run_shell("rm -rf '" + folder + "' && mkdir -p '" + folder + "'");
    for (const auto& [name, bytes] : files) {
        FILE* out = std::fopen((folder + "/" + name).c_str(), "wb");
        if (out == nullptr) return {};
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
    for (const auto& [name, second] : links)
        if (::link((folder + "/" + name).c_str(), (folder + "/" + second).c_str()) != 0) return {};
    return folder;
}

// A folder of files for a volume, gone when the test ends.
class LetterHandles : public ::testing::Test {
  protected:
    void TearDown() override {
        if (!folder_.empty()) run_shell("rm -rf '" + folder_ + "'");
    }
    std::string content_dir() { return folder_ = vellumd::testing::make_temp_dir("letter-handles-content"); }

  private:
    std::string folder_;
};

// Each shape through real descriptors of the mounted letter, the guest changing files meanwhile.
TEST_F(LetterHandles, AHandleWritesOnlyOverBytesItSaw) {
    const std::string folder = content_dir();
    const std::string content = volume_content(folder,
                                                {{"log", "line 1\n"},
                                                 {"linked", "base\n"},
                                                 {"doc", "old doc"},
                                                 {"reborn", "old"},
                                                 {"vanish", "old"},
                                                 {"cut", "old bytes"},
                                                 {"Kept.txt", "kept"},
                                                 {"Case.txt", "upper"},
                                                 {"case.txt", "lower"}},
                                                {{"linked", "other-name"}});
    ASSERT_FALSE(content.empty());
    LetterFixture f(false, content);
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    const std::string d = f.drive_dir("D");

    // Temporary names a killed rename of Kept.txt left behind, in the old and the new form.
    const std::string pid = std::to_string(::getpid());
    std::vector<std::string> leftovers = {"Kept.txt.qv-rename-" + pid};
    for (int serial = 0; serial < 3; ++serial)
        leftovers.push_back("Kept.txt.qv-rename-" + pid + "-" + std::to_string(serial));
    for (const std::string& name : leftovers) f.guest_write(name, "left by " + name);
    ASSERT_EQ(::rename((d + "/Kept.txt").c_str(), (d + "/kept.txt").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(f.guest_read("kept.txt"), "kept");
    for (const std::string& name : leftovers) EXPECT_EQ(f.guest_read(name), "left by " + name) << name;

    // A case-only rename onto another file of that name (the guest tells case apart) fails.
    errno = 0;
    EXPECT_NE(::rename((d + "/Case.txt").c_str(), (d + "/case.txt").c_str()), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(f.guest_read("Case.txt"), "upper");
    EXPECT_EQ(f.guest_read("case.txt"), "lower");

    struct Shape {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Shape> shapes = {
        {"an append after the guest appended",
         [&] {
             int fd = ::open((d + "/log").c_str(), O_WRONLY | O_APPEND);
             ASSERT_GE(fd, 0);
             guest_put(f, "log", 7, "guest line\n");
             ASSERT_EQ(::write(fd, "letter line\n", 12), 12);
             ::close(fd);
             EXPECT_EQ(f.guest_read("log"), "line 1\nguest line\nletter line\n");
         }},
        {"appends through two names of one file",
         [&] {
             int first = ::open((d + "/linked").c_str(), O_WRONLY | O_APPEND);
             int second = ::open((d + "/other-name").c_str(), O_WRONLY | O_APPEND);
             ASSERT_GE(first, 0);
             ASSERT_GE(second, 0);
             ASSERT_EQ(::write(first, "one\n", 4), 4);
             ASSERT_EQ(::write(second, "two\n", 4), 4);
             ASSERT_EQ(::write(first, "three\n", 6), 6);
             ::close(first);
             ::close(second);
             EXPECT_EQ(f.guest_read("linked"), "base\none\ntwo\nthree\n");
         }},
        {"a write after the guest moved another file over the name",
         [&] {
             int fd = ::open((d + "/doc").c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             f.guest_write("doc.new", "new doc");
             ASSERT_EQ(guest_move(f, "doc.new", "doc"), 0u);
             errno = 0;
             EXPECT_EQ(::pwrite(fd, "X", 1, 0), -1);
             EXPECT_EQ(errno, ESTALE);
             ::close(fd);
             EXPECT_EQ(f.guest_read("doc"), "new doc");
         }},
        {"a write after the guest deleted the file and made it again",
         [&] {
             int fd = ::open((d + "/reborn").c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(guest_delete(f, "reborn"), 0u);
             f.guest_write("reborn", "again");
             errno = 0;
             EXPECT_EQ(::pwrite(fd, "X", 1, 0), -1);
             EXPECT_EQ(errno, ESTALE);
             ::close(fd);
             EXPECT_EQ(f.guest_read("reborn"), "again");
         }},
        {"a write after the guest deleted the file",
         [&] {
             int fd = ::open((d + "/vanish").c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(guest_delete(f, "vanish"), 0u);
             errno = 0;
             EXPECT_EQ(::pwrite(fd, "X", 1, 0), -1);
             EXPECT_EQ(errno, ESTALE);
             ::close(fd);
             EXPECT_EQ(f.guest_stat("vanish"), 2u) << "the write made the file again";
         }},
        {"a size change after the guest replaced the file",
         [&] {
             int fd = ::open((d + "/cut").c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             f.guest_write("cut.new", "new bytes");
             ASSERT_EQ(guest_move(f, "cut.new", "cut"), 0u);
             errno = 0;
             EXPECT_NE(::ftruncate(fd, 2), 0);
             EXPECT_EQ(errno, ESTALE);
             ::close(fd);
             EXPECT_EQ(f.guest_read("cut"), "new bytes");
         }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        shape.run();
    }
}

// Seeded steps: appends and writes through two handles on two names of one file, and the guest
// appending and writing in its middle; the guest's bytes follow a model, and right after a handle
// writes, both handles read the whole file.
TEST_F(LetterHandles, SeededWritesThroughTwoNamesFollowAModel) {
    const std::string folder = content_dir();
    const std::string content = volume_content(folder, {{"first", "seed\n"}}, {{"first", "second"}});
    ASSERT_FALSE(content.empty());
    LetterFixture f(false, content);
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    LetterContext& letter = mount->context();
    for (unsigned seed : {106u, 107u, 108u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        f.guest_write("first", "seed\n");
        std::string model = "seed\n";
        Handle one(letter, "\\first");
        Handle two(letter, "\\second");
        ASSERT_EQ(one.open(kOpenExisting), kStatusSuccess);
        ASSERT_EQ(two.open(kOpenExisting), kStatusSuccess);
        Handle* handles[] = {&one, &two};
        for (int step = 0; step < 40; ++step) {
            SCOPED_TRACE(step);
            const std::string bytes = fmt::format("<{}:{}>", seed, step);
            const unsigned kind = random() % 5;
            Handle& handle = *handles[random() % 2];
            if (kind == 0 || kind == 1) {
                ASSERT_EQ(handle.append(bytes), kStatusSuccess);
                model += bytes;
            } else if (kind == 2) {
                // Over bytes the handle read: within the file, or at its end.
                const std::uint64_t at = random() % (model.size() + 1);
                ASSERT_EQ(handle.write(at, bytes), kStatusSuccess);
                model.resize(std::max<std::size_t>(model.size(), at + bytes.size()));
                model.replace(at, bytes.size(), bytes);
            } else if (kind == 3) {
                guest_put(f, "first", model.size(), bytes);
                model += bytes;
                ASSERT_EQ(f.guest_read("first"), model);
                continue;
            } else {
                const std::uint64_t at = random() % model.size();
                guest_put(f, "first", at, bytes);
                model.resize(std::max<std::size_t>(model.size(), at + bytes.size()));
                model.replace(at, bytes.size(), bytes);
                ASSERT_EQ(f.guest_read("first"), model);
                continue;
            }
            ASSERT_EQ(f.guest_read("first"), model);
            EXPECT_EQ(one.read_all(), model);
            EXPECT_EQ(two.read_all(), model);
        }
    }
}

}  // namespace
}  // namespace letters::testing
