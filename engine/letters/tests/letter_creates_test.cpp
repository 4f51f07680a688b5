// Creates of every disposition, and renames that must not replace, through a letter that found a
// name free (in its caches or from the guest) while the guest made an item of that name behind the
// letter's back, also in the instant between the look and the create: the guest decides, so
// nothing of the item is taken for new, replaced, or left under new bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "engine/letters/file_data.hpp"
#include "engine/letters/item_creation.hpp"
#include "engine/letters/item_removal.hpp"
#include "guest_relay.hpp"
#include "letter_handle.hpp"
#include "letter_fixture.hpp"
#include "qvproto/guest_frame.hpp"

namespace letters::testing {
namespace {

constexpr std::uint32_t kSupersede = 0, kOpen = 1, kCreate = 2, kOpenIf = 3, kOverwrite = 4,
                        kOverwriteIf = 5;
constexpr std::uint32_t kFolderOnly = 0x1, kFileOnly = 0x40;
constexpr std::uint32_t kReadAndWrite = 0x80000000 | 0x40000000;
// Misses in one folder after which the letter answers from one listing of it.
constexpr int kMisses = 8;

std::string random_bytes(std::size_t n, std::mt19937& gen) {
    std::string out(n, 0);
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

// Equal bytes, or where they part, without printing a hundred thousand of them.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure()
           << got.size() << " bytes where " << want.size() << " were due; they part at " << at;
}

// Opens of names that are not there, one after another in `folder` (a Windows path), until the
// letter lists the folder and answers from that listing.
void miss_until_listed(LetterContext& letter, const std::string& folder, const std::string& tag) {
    for (int i = 0; i < kMisses; ++i) {
        Handle missing(letter, folder + "\\" + tag + "-missing-" + std::to_string(i));
        EXPECT_EQ(missing.open(kOpen), kStatusObjectNameNotFound);
    }
}

// The bytes a handle of `disposition` on an existing file starts from, and the status Windows
// gives that open; none when the disposition fails on an existing file.
struct Expected {
    NTSTATUS status;
    bool keeps_bytes;
};
std::optional<Expected> on_existing(std::uint32_t disposition) {
    switch (disposition) {
        case kCreate:
            return std::nullopt;
        case kOpen:
            return Expected{kStatusSuccess, true};
        case kOpenIf:
            return Expected{kStatusObjectNameCollision, true};
        case kOverwrite:
            return Expected{kStatusSuccess, false};
        default:
            return Expected{kStatusObjectNameCollision, false};  // supersede, overwrite-if
    }
}

bool fails_when_absent(std::uint32_t disposition) {
    return disposition == kOpen || disposition == kOverwrite;
}

TEST(LetterCreates, AFileMadeBehindTheLetterIsNeverTakenForNew) {
    LetterFixture f;
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    LetterContext& letter = mount->context();
    std::mt19937 gen(92);
    const std::string old = random_bytes(100000, gen);
    const std::string fresh = "NEWCONTENT";
    struct Case {
        const char* name;
        std::uint32_t disposition;
    };
    const Case cases[] = {
        {"create-new", kCreate},   {"open-if", kOpenIf}, {"overwrite-if", kOverwriteIf},
        {"supersede", kSupersede}, {"open", kOpen},      {"overwrite", kOverwrite}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = std::string("dir-") + c.name;
        f.guest_write(folder + "/seen", "s");
        miss_until_listed(letter, "\\" + folder, "m");
        f.guest_write(folder + "/target", old);

        Handle handle(letter, "\\" + folder + "\\target");
        NTSTATUS status = handle.open(c.disposition);
        auto expected = on_existing(c.disposition);
        // An open that fails when the file is absent may still answer from the letter's listing.
        if (fails_when_absent(c.disposition) && status == kStatusObjectNameNotFound) {
            EXPECT_FALSE(handle.is_open());
            EXPECT_TRUE(same_bytes(f.guest_read_all(folder + "/target"), old));
            continue;
        }
        if (!expected) {
            EXPECT_EQ(status, kStatusObjectNameCollision);
            EXPECT_FALSE(handle.is_open());
            EXPECT_TRUE(same_bytes(f.guest_read_all(folder + "/target"), old));
            continue;
        }
        EXPECT_EQ(status, expected->status);
        if (!handle.is_open()) {
            ADD_FAILURE() << "no handle";
            continue;
        }
        EXPECT_EQ(handle.read_all().size(), expected->keeps_bytes ? old.size() : 0u);
        EXPECT_EQ(handle.write(0, fresh), kStatusSuccess);
        handle.close();
        const std::string after = expected->keeps_bytes ? fresh + old.substr(fresh.size()) : fresh;
        EXPECT_TRUE(same_bytes(f.guest_read_all(folder + "/target"), after));
    }

    // A folder made behind the letter is no file, and a file no folder.
    f.guest_write("mixed/seen", "s");
    miss_until_listed(letter, "\\mixed", "m");
    f.guest_write("mixed/a-file", old);
    ASSERT_EQ(f.guest(qvproto::GuestOp::createDirectory,
                      {{"path", std::string(kVolumeRoot) + "/mixed/a-folder"}})
                  .status,
              0u);
    Handle folder_over_file(letter, "\\mixed\\a-file");
    EXPECT_EQ(folder_over_file.open(kOpenIf, kFolderOnly), kStatusNotADirectory);
    Handle file_over_folder(letter, "\\mixed\\a-folder");
    EXPECT_EQ(file_over_folder.open(kOverwriteIf, kFileOnly), kStatusFileIsADirectory);
    EXPECT_TRUE(same_bytes(f.guest_read_all("mixed/a-file"), old));
}

// Seeded steps: misses that fill the letter's caches, a file made behind the letter or not, an
// open of any disposition and a write anywhere; the guest's bytes follow a model.
TEST(LetterCreates, SeededStepsKeepEveryFileMadeBehindTheLetter) {
    LetterFixture f;
    NEED_LETTER(f);
    auto mount = f.mount();
    ASSERT_TRUE(mount);
    LetterContext& letter = mount->context();
    std::mt19937 gen(0x5eed92);
    const std::uint32_t dispositions[] = {kSupersede, kOpen,      kCreate,
                                          kOpenIf,    kOverwrite, kOverwriteIf};
    for (int folder = 0; folder < 3; ++folder)
        f.guest_write("f" + std::to_string(folder) + "/seen", "s");
    for (int step = 0; step < 36; ++step) {
        const std::string folder = "f" + std::to_string(gen() % 3);
        const std::string name = folder + "/n" + std::to_string(step);
        const std::uint32_t disposition = dispositions[gen() % 6];
        const bool behind = gen() % 4 != 0;
        SCOPED_TRACE("step " + std::to_string(step) + ": " + name + " disposition " +
                     std::to_string(disposition) + (behind ? " made behind" : " absent"));
        if (gen() % 4 != 0) miss_until_listed(letter, "\\" + folder, "s" + std::to_string(step));
        std::string model;
        if (behind) {
            model = random_bytes(gen() % 200000, gen);
            f.guest_write(name, model);
        }
        std::string windows_name = "\\" + name;
        std::replace(windows_name.begin(), windows_name.end(), '/', '\\');
        Handle handle(letter, windows_name);
        NTSTATUS status = handle.open(disposition);
        if (!behind) {
            if (fails_when_absent(disposition)) {
                EXPECT_EQ(status, kStatusObjectNameNotFound);
                EXPECT_EQ(f.guest_stat(name), 2u);
                continue;
            }
            ASSERT_EQ(status, kStatusSuccess);
        } else if (auto expected = on_existing(disposition); !expected) {
            EXPECT_EQ(status, kStatusObjectNameCollision);
            EXPECT_TRUE(same_bytes(f.guest_read_all(name), model));
            continue;
        } else if (fails_when_absent(disposition) && status == kStatusObjectNameNotFound) {
            EXPECT_TRUE(same_bytes(f.guest_read_all(name), model));
            continue;
        } else {
            ASSERT_EQ(status, expected->status);
            if (!expected->keeps_bytes) model.clear();
        }
        ASSERT_TRUE(handle.is_open());
        EXPECT_TRUE(same_bytes(handle.read_all(), model));
        const std::uint64_t offset = gen() % (model.size() + 100);
        const std::string bytes = random_bytes(1 + gen() % 5000, gen);
        ASSERT_EQ(handle.write(offset, bytes), kStatusSuccess);
        handle.close();
        if (model.size() < offset + bytes.size()) model.resize(offset + bytes.size(), '\0');
        model.replace(offset, bytes.size(), bytes);
        EXPECT_TRUE(same_bytes(f.guest_read_all(name), model));
    }
}

// The roads by which a letter makes a name: a file's create, a folder's create, a stream's create
// that makes its carrying file, and a rename that must not replace.
enum class Road { file, folder, stream, rename };
enum class Behind { none, file, folder };
// When the other writer makes its item: right after the guest said the name was free (a letter
// whose caches said so asks no more: then right before its create), or right before the letter's
// create or rename reaches the guest.
enum class Moment { after_not_there, before_create };

struct Outcome {
    NTSTATUS status;
    bool opened;
    bool keeps_bytes;  // the handle starts from the bytes made behind the letter
};

// What Windows answers for the road over what another writer made meanwhile.
Outcome outcome_of(Road road, std::uint32_t disposition, Behind behind) {
    switch (road) {
        case Road::file:
            if (behind == Behind::none) return {kStatusSuccess, true, false};
            if (behind == Behind::folder) return {kStatusFileIsADirectory, false, false};
            if (disposition == kCreate) return {kStatusObjectNameCollision, false, false};
            return {kStatusObjectNameCollision, true, disposition == kOpenIf};
        case Road::folder:
            if (behind == Behind::none) return {kStatusSuccess, true, false};
            if (behind == Behind::file) return {kStatusNotADirectory, false, false};
            if (disposition == kCreate) return {kStatusObjectNameCollision, false, false};
            return {kStatusObjectNameCollision, true, false};
        case Road::stream:
            return {kStatusSuccess, true, false};
        case Road::rename:
            return {behind == Behind::none ? kStatusSuccess : kStatusObjectNameCollision, false, false};
    }
    return {};
}

// A letter whose guest connections pass a relay; `race` makes an item at the chosen moment of the
// exchange that concerns `target`, once.
class RaceFixture {
  public:
    RaceFixture() : relay_(nullptr) {
        if (!f.skip_reason().empty() || !f.ok()) return;
        relay_ = std::make_unique<GuestRelay>(f.agent());
        relay_->set_hook([this](const RelayedExchange& e) { on_exchange(e); });
        mount_ = f.mount({}, relay_->connector());
    }
    ~RaceFixture() {
        mount_.reset();
        relay_.reset();
    }
    LetterContext* letter() { return mount_ ? &mount_->context() : nullptr; }
    // Arms the race on `relative` (a guest path below the volume root).
    void race(const std::string& relative, Behind behind, Moment moment, std::string bytes) {
        std::lock_guard guard(lock_);
        target_ = std::string(kVolumeRoot) + "/" + relative;
        relative_ = relative;
        behind_ = behind;
        moment_ = moment;
        bytes_ = std::move(bytes);
        fired_ = false;
    }
    bool fired() {
        std::lock_guard guard(lock_);
        return fired_;
    }

    LetterFixture f;

  private:
    void on_exchange(const RelayedExchange& e) {
        std::lock_guard guard(lock_);
        if (fired_ || behind_ == Behind::none) return;
        const bool create = e.op == qvproto::GuestOp::writeFile || e.op == qvproto::GuestOp::createDirectory ||
                            e.op == qvproto::GuestOp::moveItem;
        auto path = qvproto::text_map_get(e.form, e.op == qvproto::GuestOp::moveItem ? "destination" : "path");
        if (!path || *path != target_) return;
        const bool now = moment_ == Moment::after_not_there
                             ? (e.op == qvproto::GuestOp::statItem && e.status && *e.status == 2) ||
                                   (create && !e.status)
                             : create && !e.status;
        if (!now) return;
        fired_ = true;
        if (behind_ == Behind::file) {
            f.guest_write(relative_, bytes_);
        } else {
            EXPECT_EQ(f.guest(qvproto::GuestOp::createDirectory, {{"path", target_}}).status, 0u);
        }
    }

    std::unique_ptr<GuestRelay> relay_;
    std::unique_ptr<LetterMount> mount_;
    std::mutex lock_;
    std::string target_, relative_, bytes_;
    Behind behind_ = Behind::none;
    Moment moment_ = Moment::before_create;
    bool fired_ = false;
};

struct RaceCase {
    Road road;
    std::uint32_t disposition;
    Behind behind;
};

std::string describe(const RaceCase& c, Moment moment, const std::string& folder) {
    static const char* roads[] = {"file", "folder", "stream", "rename"};
    static const char* behinds[] = {"nothing", "a file", "a folder"};
    return std::string(roads[static_cast<int>(c.road)]) + " disposition " + std::to_string(c.disposition) +
           " over " + behinds[static_cast<int>(c.behind)] +
           (moment == Moment::after_not_there ? " made after the guest's 'not there'"
                                              : " made just before the create") +
           " in " + folder;
}

// Runs one case in `folder` (fresh, relative) and checks the answer and every byte after it.
void run_race(RaceFixture& r, const RaceCase& c, Moment moment, const std::string& folder, std::mt19937& gen,
              bool fill_caches) {
    LetterContext& letter = *r.letter();
    SCOPED_TRACE(describe(c, moment, folder));
    r.f.guest_write(folder + "/seen", "s");
    const std::string old = random_bytes(1 + gen() % 150000, gen);
    const std::string source_bytes = random_bytes(1 + gen() % 5000, gen);
    const std::string target = folder + "/target";
    const std::string windows_folder = "\\" + folder;
    std::optional<Handle> source;
    if (c.road == Road::rename) {
        source.emplace(letter, windows_folder + "\\source");
        ASSERT_EQ(source->open(kCreate), kStatusSuccess);
        ASSERT_EQ(source->write(0, source_bytes), kStatusSuccess);
    }
    if (fill_caches) miss_until_listed(letter, windows_folder, "m");
    r.race(target, c.behind, moment, old);

    Handle handle(letter, windows_folder + "\\target" + (c.road == Road::stream ? ":s" : ""));
    NTSTATUS status = c.road == Road::rename ? source->move_to(windows_folder + "\\target", false)
                                             : handle.open(c.disposition, c.road == Road::folder ? kFolderOnly
                                                                                                : kFileOnly);
    const Outcome want = outcome_of(c.road, c.disposition, c.behind);
    EXPECT_EQ(r.fired(), c.behind != Behind::none) << "the race was not run";
    EXPECT_EQ(status, want.status);
    if (c.road != Road::rename) {
        EXPECT_EQ(handle.is_open(), want.opened);
    }

    std::map<std::string, std::string> record;
    const std::string fresh = "NEWCONTENT";
    if (c.road == Road::file && handle.is_open()) {
        EXPECT_TRUE(same_bytes(handle.read_all(), want.keeps_bytes ? old : ""));
        EXPECT_EQ(handle.write(0, fresh), kStatusSuccess);
        handle.close();
        EXPECT_TRUE(same_bytes(r.f.guest_read_all(target),
                               want.keeps_bytes && old.size() > fresh.size() ? fresh + old.substr(fresh.size())
                                                                             : fresh));
        return;
    }
    if (c.road == Road::rename) {
        if (status == kStatusSuccess) {
            EXPECT_TRUE(same_bytes(r.f.guest_read_all(target), source_bytes));
            EXPECT_EQ(r.f.guest_stat(folder + "/source"), 2u);
        } else {
            EXPECT_TRUE(same_bytes(r.f.guest_read_all(folder + "/source"), source_bytes));
        }
    }
    if (c.road == Road::stream && handle.is_open()) {
        EXPECT_TRUE(same_bytes(handle.read_all(), ""));
        EXPECT_EQ(handle.write(0, fresh), kStatusSuccess);
        handle.close();
        EXPECT_TRUE(same_bytes(handle.open(kOpen) == kStatusSuccess ? handle.read_all() : "<no stream>", fresh));
    }
    handle.close();
    // What was made behind the letter is still there, whole; a name the letter made is its own.
    switch (c.behind) {
        case Behind::file:
            EXPECT_TRUE(same_bytes(r.f.guest_read_all(target), old));
            break;
        case Behind::folder:
            ASSERT_EQ(r.f.guest_stat(target, &record), 0u);
            EXPECT_EQ(record["type"], "directory");
            break;
        case Behind::none:
            if (c.road == Road::folder) {
                ASSERT_EQ(r.f.guest_stat(target, &record), 0u);
                EXPECT_EQ(record["type"], "directory");
            } else if (c.road == Road::stream) {
                EXPECT_EQ(r.f.guest_read_all(target), "");
            }
            break;
    }
}

TEST(LetterCreates, ANameTakenBetweenTheLookAndTheCreateIsDecidedByTheGuest) {
    RaceFixture r;
    NEED_LETTER(r.f);
    ASSERT_NE(r.letter(), nullptr);
    const RaceCase cases[] = {
        {Road::file, kCreate, Behind::file},        {Road::file, kOpenIf, Behind::file},
        {Road::file, kOverwriteIf, Behind::file},   {Road::file, kSupersede, Behind::file},
        {Road::file, kCreate, Behind::folder},      {Road::file, kOpenIf, Behind::folder},
        {Road::folder, kCreate, Behind::folder},    {Road::folder, kOpenIf, Behind::folder},
        {Road::folder, kCreate, Behind::file},      {Road::folder, kOpenIf, Behind::file},
        {Road::stream, kCreate, Behind::file},      {Road::stream, kOpenIf, Behind::file},
        {Road::rename, kCreate, Behind::file},      {Road::rename, kCreate, Behind::folder},
    };
    std::mt19937 gen(920);
    int n = 0;
    for (Moment moment : {Moment::after_not_there, Moment::before_create}) {
        for (const RaceCase& c : cases) {
            ++n;
            run_race(r, c, moment, "race" + std::to_string(n), gen, n % 2 == 0);
        }
    }
}

// Seeded roads, dispositions, moments and items made behind (or none), some after misses that fill
// the letter's caches.
TEST(LetterCreates, SeededRacesKeepEveryItemMadeBehindTheLetter) {
    RaceFixture r;
    NEED_LETTER(r.f);
    ASSERT_NE(r.letter(), nullptr);
    std::mt19937 gen(0x92ace);
    const std::uint32_t file_dispositions[] = {kCreate, kOpenIf, kOverwriteIf, kSupersede};
    for (int step = 0; step < 32; ++step) {
        RaceCase c{static_cast<Road>(gen() % 4), kCreate, static_cast<Behind>(gen() % 3)};
        if (c.road == Road::file) c.disposition = file_dispositions[gen() % 4];
        if (c.road == Road::folder || c.road == Road::stream) c.disposition = gen() % 2 == 0 ? kCreate : kOpenIf;
        if (c.road == Road::stream && c.behind == Behind::folder) c.behind = Behind::file;
        const Moment moment = gen() % 2 == 0 ? Moment::after_not_there : Moment::before_create;
        run_race(r, c, moment, "seeded" + std::to_string(step), gen, gen() % 2 == 0);
    }
}

}  // namespace
}  // namespace letters::testing
