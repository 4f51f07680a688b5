// The guest pass-through for drives and the checks it shares with the drive commands, against a
// scripted guest agent on the other end of a socket pair.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "engine/core/disk_claiming.hpp"
#include "engine/core/disk_paths.hpp"
#include "engine/core/drive_ownership.hpp"
#include "engine/core/guest_passthrough.hpp"
#include "engine/core/tests/engine_process.hpp"
#include "qvproto/engine_messages.hpp"
#include "qvproto/guest_frame.hpp"

namespace engine {
namespace {

using qvproto::StatusCode;
using qvproto::status_number;

using qvproto::GuestOp;

// A request as it arrived on the guest's side, after the engine has checked and rewritten it.
// Tests compare these fields with what the app handed in to see what was changed on the way.
struct SeenRequest {
    std::uint16_t command = 0;
    std::uint32_t request_id = 0;
    std::uint32_t flags = 0;
    std::string body;
};

// The status goes into the reply frame as it is: 0 makes the request succeed, and another number
// comes back to the app as the error code. The braces in answer() rely on this field order.
struct ScriptedReply {
    std::uint32_t status = 0;
    std::uint32_t flags = 1;
    std::string body;
};

// A guest agent on one end of a socket pair: records each request and answers as told.
class ScriptedAgent {
public:
    using Script = std::function<ScriptedReply(const SeenRequest&)>;

    // Nothing is served until both descriptors are set, so the thread starts as the last step:
    // serve() reads agent_fd_ at once and calls script_ for each request.
    explicit ScriptedAgent(Script script) : script_(std::move(script)) {
        int fds[2];
        // An EXPECT, since gtest's ASSERT macros contain a return statement and cannot be used in
        // a constructor.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        engine_end_ = fds[0];
        agent_fd_ = fds[1];
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedAgent() {
        ::shutdown(agent_fd_, SHUT_RDWR);
        // The shutdown above ends a read that serve() is blocked in, so the loop returns and the
        // join completes. The descriptor is closed only after the join, or its number could be
        // reused while the thread still reads from it. A thread left unjoined would end the
        // process when thread_ is destroyed.
        thread_.join();
        ::close(agent_fd_);
    }
    // The engine's end, as a shared session connection (owned by the caller from now on).
    std::shared_ptr<SharedGuestConnection> session() {
        return std::make_shared<SharedGuestConnection>(GuestConnection(qvwin::HvSocket(engine_end_)), qvwin::GUID{});
    }
    // Returns a copy taken under the lock, because the agent's thread may append at the same time.
    // serve() records a request before it answers it, so a request whose reply has come back is
    // already in the list.
    std::vector<SeenRequest> seen() {
        std::lock_guard g(lock_);
        return seen_;
    }

private:
    // Fills the whole buffer or returns false. A stream socket may hand over a frame in pieces, so
    // one read is not enough. A size of 0 succeeds without reading, which is how a request with an
    // empty body gets through; end of stream and errors both count as failure.
    bool read_all(void* data, std::size_t size) {
        auto* p = static_cast<char*>(data);
        while (size > 0) {
            ssize_t n = ::read(agent_fd_, p, size);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    // Runs on the agent's thread and takes one request at a time: header, body, record, script,
    // reply. A short read or a short write ends the loop, and with it the thread.
    void serve() {
        for (;;) {
            unsigned char header[qvproto::kGuestHeaderSize];
            if (!read_all(header, sizeof header)) return;
            auto h = qvproto::decode_guest_header(header);
            // The body is sized from the header before it is read, so that read_all can write
            // straight into the string.
            SeenRequest request{h.command, h.request_id, h.flags, std::string(h.body_length, '\0')};
            if (!read_all(request.body.data(), request.body.size())) return;
            {
                // The lock covers the append alone and is released before the script runs, so a
                // script may take its time, or call seen(), without blocking a test.
                std::lock_guard g(lock_);
                seen_.push_back(request);
            }
            auto reply = script_(request);
            qvproto::GuestFrameHeader out;
            // Command and request id are echoed from the request, so a reply can be matched to
            // what was asked; only the status, flags and body come from the script.
            out.command = h.command;
            out.request_id = h.request_id;
            out.status_code = reply.status;
            out.flags = reply.flags;
            out.body_length = reply.body.size();
            std::string frame(qvproto::kGuestHeaderSize, '\0');
            qvproto::encode_guest_header(out, reinterpret_cast<unsigned char*>(frame.data()));
            frame += reply.body;
            if (::write(agent_fd_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return;
        }
    }

    // Called on the agent's thread, not the test's, so whatever a script captures must bear use
    // from there.
    Script script_;
    int engine_end_ = -1;
    int agent_fd_ = -1;
    std::mutex lock_;
    // Guarded by lock_: written by the agent's thread, read by tests through seen().
    std::vector<SeenRequest> seen_;
    std::thread thread_;
};

// The owner recorded on the drives and the client pass() uses by default. Its name "Disks" is what
// another app reads in a refusal.
const qvproto::ClientInfo kApp{"com.kestrelvane.disks", "Disks", "1.0", "disk"};

// Flags default to 1, as for a form body; tests pass 0 to see how an unmarked body is handled. The
// default id matters only where a test compares it.
qvproto::GuestMessage request_of(GuestOp op, std::string body, std::uint32_t flags = 1, std::uint32_t id = 77) {
    return {static_cast<std::uint16_t>(op), id, 0, flags, qvproto::Bytes(body.begin(), body.end())};
}

std::string text_of(const qvproto::Bytes& body) { return std::string(body.begin(), body.end()); }

// The storage view the scripted agent answers probeStorage with.
constexpr const char* kStorageView =
    "kind=block&path=/dev/nbd0&size=1073741824&serial=WD-123\r\n"
    "kind=block&path=/dev/nbd0p1&size=536870912\n"
    "\n"
    "kind=partition&path=/dev/nbd0p2&size=1\n";

// The reply depends on the command alone, never on the body: deleteItem fails with status 2 for
// whatever path is named, and both diagnose tools get the same numbers.
ScriptedReply answer(const SeenRequest& request) {
    switch (static_cast<GuestOp>(request.command)) {
    // In this view only the whole device has a serial, its row ends in CR LF, /dev/nbd0p1 has a
    // size but no serial, and /dev/nbd0p2 is not a block row. The tool job test depends on these
    // differences.
    case GuestOp::probeStorage: return {0, 1, kStorageView};
    case GuestOp::diagnose: return {0, 1, "available=900&free=1000&total=10000"};
    case GuestOp::unlockVolume: return {0, 1, "device=/dev/mapper/kv-crypt"};
    case GuestOp::deleteItem: return {2, 1, "message=No such file or directory"};
    case GuestOp::listSnapshots:
        return {16, 1, "message=a%20recover%20job%20is%20already%20running&reason=jobRunning"};
    default: return {0, 1, "message=ok"};
    }
}

class DrivePassThrough : public ::testing::Test {
protected:
    DrivePassThrough() : agent_(answer) {
        engine_ = engine_core_new(false, qvwin::open_engine_log(host_.path() / "data", false), host_.path() / "data",
                                  host_.path(), false);
        ServedDrive& drive = engine_->drives.drives["d1"];
        // The drive is entered by hand as already mounted, so no disk is attached and nothing but
        // the scripted agent answers for it.
        drive.record.id = "d1";
        drive.record.owner = kApp;
        drive.record.state = "mounted";
        drive.record.read_only = false;
        // Devices and paths named in requests are held against these two values, so the literals
        // in the tests must stay in step with them.
        drive.record.guest_device = "/dev/nbd0";
        drive.record.guest_path = "/run/kestrelvane/sessions/d1";
        drive.record.file_system = "ext4";
        // Together with the ext4 file system above, this is what makes the statfs reply differ
        // from the guest's own figures.
        drive.ext_reserved = 500;
        // pass() calls as the same user, so the user check succeeds unless a test changes one
        // side.
        drive.owner_uid = ::getuid();
        drive.session = agent_.session();
    }
    CommandResult<qvproto::GuestMessage> pass(const qvproto::GuestMessage& request, const std::string& id = "d1",
                                              const qvproto::ClientInfo& client = kApp) {
        return handle_guest(*engine_, request, id, client, ::getuid());
    }
    // With nothing recorded yet this gives a zeroed request instead of calling back() on an empty
    // list, so a comparison fails cleanly.
    SeenRequest last_seen() {
        auto seen = agent_.seen();
        return seen.empty() ? SeenRequest{} : seen.back();
    }

    // Members are built in this order and destroyed in reverse: the engine needs the host's folder
    // to start, and the fixture lets go of it before the agent and the folder disappear.
    testing::TempHost host_;
    ScriptedAgent agent_;
    std::shared_ptr<EngineState> engine_;
};

TEST_F(DrivePassThrough, RefusesWhatAppsMayNotSendToADrive) {
    struct Case {
        std::string what;
        qvproto::GuestMessage request;
        std::string id;
        qvproto::ClientInfo client;
        // Holds the engine's own status numbers and also a number the guest chose, such as the 2
        // of the last row, since both reach the app in the same field.
        std::int64_t code;
        std::string error;
    };
    const qvproto::ClientInfo other{"com.kestrelvane.other", "Other", "", ""};
    // Each row breaks one rule and expects the message of that check. The d10 row shares the text
    // "/run/kestrelvane/sessions/d1" with the drive's mount, so a plain prefix comparison would
    // let it through. The large body is one byte over the limit of 16384.
    const std::vector<Case> cases{
        {"mountExport", request_of(GuestOp::mountExport, ""), "d1", kApp, status_number(StatusCode::Refused), "mountExport is not available to apps"},
        {"prepareStorage", request_of(GuestOp::prepareStorage, ""), "d1", kApp, status_number(StatusCode::Refused),
         "prepareStorage is not available to apps"},
        {"an unknown code", {99, 1, 0, 0, {}}, "d1", kApp, status_number(StatusCode::Refused), "unknown is not available to apps"},
        {"16385 bytes", request_of(GuestOp::writeFile, std::string(16385, 'x')), "d1", kApp, status_number(StatusCode::BadRequest),
         "request body of 16385 bytes: at most 16384 (write in pieces)"},
        {"no such drive", request_of(GuestOp::ping, ""), "d9", kApp, status_number(StatusCode::NotFound), "No drive d9"},
        {"another app's drive", request_of(GuestOp::ping, ""), "d1", other, status_number(StatusCode::NotOwner), "Drive d1 is in use by Disks"},
        {"a path outside the mount", request_of(GuestOp::readFile, "path=/etc/passwd"), "d1", kApp, status_number(StatusCode::Refused),
         "/etc/passwd is not on this drive"},
        {"a path climbing out", request_of(GuestOp::readFile, "path=/run/kestrelvane/sessions/d1/../d2/a"), "d1", kApp,
         status_number(StatusCode::Refused), "/run/kestrelvane/sessions/d1/../d2/a is not on this drive"},
        {"a neighbour's mount", request_of(GuestOp::moveItem, "destination=/run/kestrelvane/sessions/d10"), "d1", kApp,
         status_number(StatusCode::Refused), "/run/kestrelvane/sessions/d10 is not on this drive"},
        {"another device", request_of(GuestOp::readTest, "device=/dev/nbd1"), "d1", kApp, status_number(StatusCode::Refused),
         "/dev/nbd1 is not this drive"},
        {"a body that is not form text", request_of(GuestOp::ping, "raw", 0), "d1", kApp, status_number(StatusCode::BadRequest),
         "unexpected request body"},
        {"a write without its blank line", request_of(GuestOp::writeFile, "path=/run/kestrelvane/sessions/d1/a"), "d1",
         kApp, status_number(StatusCode::BadRequest), "malformed write request"},
        {"a write outside", request_of(GuestOp::writeFile, "path=/tmp/a\n\ndata"), "d1", kApp, status_number(StatusCode::Refused),
         "/tmp/a is not on this drive"},
        {"a guest refusal", request_of(GuestOp::deleteItem, "path=/run/kestrelvane/sessions/d1/gone"), "d1", kApp, 2,
         "No such file or directory"},
    };
    // The ASSERT stops the test at a request that was wrongly let through, because error() may
    // only be read from a failed result.
    for (const auto& c : cases) {
        auto result = pass(c.request, c.id, c.client);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().code, c.code) << c.what;
        EXPECT_EQ(result.error().message, c.error) << c.what;
    }
    // Only the guest refusal reached the guest.
    ASSERT_EQ(agent_.seen().size(), 1u);
    EXPECT_EQ(agent_.seen()[0].command, static_cast<std::uint16_t>(GuestOp::deleteItem));
    // A caller of another OS user is refused even with the owner's identity.
    auto foreign = handle_guest(*engine_, request_of(GuestOp::ping, ""), "d1", kApp, ::getuid() + 1);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().code, status_number(StatusCode::NotOwner));
    // The owner is also given as separate fields, so an app need not take the name out of the
    // message text.
    EXPECT_EQ(foreign.error().fields, (qvproto::TextMap{{"owner", "com.kestrelvane.disks"}, {"ownerName", "Disks"}}));
}

// A development engine lets root's requests into the guest's own folders, but onto no other
// user's drive, and lets no other user out of their drive at all.
TEST_F(DrivePassThrough, AGuestRefusalReachesTheAppWithItsStatusMessageAndReason) {
    // The guest's status 16 becomes the error code unchanged, its message is percent-decoded
    // ("a%20recover" to "a recover"), and its reason is kept in the fields, from where
    // failure_reply passes it on.
    auto refused = pass(request_of(GuestOp::listSnapshots, ""));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 16);
    EXPECT_EQ(refused.error().message, "a recover job is already running");
    EXPECT_EQ(failure_reason(refused.error()), "jobRunning");
    EXPECT_EQ(failure_reply(refused.error()).fields, (qvproto::TextMap{{"reason", "jobRunning"}}));
    // A refusal that names no reason gets none.
    auto missing = pass(request_of(GuestOp::deleteItem, "path=/x"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().fields.empty());
}

// Development mode widens only what root may name. /proc/mounts passes for user 0 on d1 and is
// refused for user 65534 on d2, while d2's mount stays closed to d1's requests even for root, also
// when reached through "..".
TEST_F(DrivePassThrough, DevelopmentPathsAreRootsAloneAndNeverOnAnotherUsersDrive) {
    engine_->development = true;
    const uid_t other_user = 65534;
    ServedDrive& theirs = engine_->drives.drives["d2"];
    theirs.record.id = "d2";
    theirs.record.owner = kApp;
    theirs.record.guest_device = "/dev/nbd1";
    theirs.record.guest_path = "/run/kestrelvane/sessions/d2";
    theirs.owner_uid = other_user;
    theirs.session = agent_.session();
    // The fixture gives d1 to the user running the test, while the rows below call as user 0.
    // Unless the two are the same, the d1 rows would fail on ownership before any path was looked
    // at.
    ASSERT_EQ(::getuid(), 0u) << "the drive d1 is root's";
    struct Case {
        std::string id;
        uid_t caller;
        std::string path;
        bool passes;
    };
    for (const auto& c : std::vector<Case>{
             {"d1", 0, "/proc/mounts", true},
             {"d1", 0, "/run/kestrelvane/host-share/a", true},
             {"d1", 0, "/etc/exports", true},
             {"d1", 0, "/run/kestrelvane/sessions/d2/a", false},
             {"d1", 0, "/run/kestrelvane/sessions/d1/../d2", false},
             {"d2", other_user, "/run/kestrelvane/sessions/d1/a", false},
             {"d2", other_user, "/proc/mounts", false},
             {"d2", other_user, "/etc/exports", false},
             {"d2", other_user, "/run/kestrelvane/sessions/d2/a", true},
         }) {
        auto result = handle_guest(*engine_, request_of(GuestOp::readFile, "path=" + c.path), c.id, kApp, c.caller);
        EXPECT_EQ(result.has_value(), c.passes) << c.caller << " on " << c.id << ": " << c.path;
        // A row that should be refused but passed has already been reported above, and a
        // successful result has no error to read.
        if (!c.passes && !result) {
            EXPECT_EQ(result.error().message, c.path + " is not on this drive");
        }
    }
}

TEST_F(DrivePassThrough, BindsRequestsToTheDriveSessionAndCorrectsWhatTheDriveKnowsBetter) {
    // The app claims session d7, and the guest must see d1: the session comes from the drive
    // addressed, not from the body. The app's own request id is kept in both directions.
    auto listed = pass(request_of(GuestOp::listDirectory, "path=/run/kestrelvane/sessions/d1&session=d7", 1, 4242));
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->request_id, 4242u);
    EXPECT_EQ(last_seen().body, "path=/run/kestrelvane/sessions/d1&session=d1");
    EXPECT_EQ(last_seen().request_id, 4242u);

    // An empty body without the form flag is accepted and goes out as a form with the session
    // added and flag 1 set. A non-empty body without that flag is refused as unexpected.
    ASSERT_TRUE(pass(request_of(GuestOp::status, "", 0)));
    EXPECT_EQ(last_seen().body, "session=d1");
    EXPECT_EQ(last_seen().flags, 1u);

    // A write is a form line, a blank line and then raw data. Padding brings it to exactly 16384
    // bytes, the largest size accepted, so this also shows that the limit itself is allowed and
    // that no session is added to a write.
    std::string write = "path=/run/kestrelvane/sessions/d1/a.txt&offset=0\n\n";
    write.resize(16384, 'z');
    ASSERT_EQ(write.size(), 16384u);
    ASSERT_TRUE(pass(request_of(GuestOp::writeFile, write, 1, 9)));
    EXPECT_EQ(last_seen().body, write) << "a write goes out byte for byte";

    // Free space of an ext file system: the root-reserved blocks are not the app's to use.
    auto statfs = pass(request_of(GuestOp::diagnose, "tool=statfs"));
    ASSERT_TRUE(statfs);
    auto form = qvproto::parse_form_body(*statfs);
    // The guest said 900 available and 1000 free; after the correction both values agree and 900
    // is gone. The same reply to tool=df below comes back untouched, so the correction belongs to
    // statfs alone.
    EXPECT_NE(form["available"], "900");
    EXPECT_EQ(form["available"], form["free"]);
    auto df = pass(request_of(GuestOp::diagnose, "tool=df"));
    ASSERT_TRUE(df);
    EXPECT_EQ(text_of(df->body), "available=900&free=1000&total=10000");

    // A mapper device the app unlocked belongs to the drive from then on.
    EXPECT_FALSE(pass(request_of(GuestOp::readTest, "device=/dev/mapper/kv-crypt")));
    // The mapper path is learnt from the guest's reply to the unlock. The same readTest is refused
    // just before and accepted just after, which shows that the unlock is what makes the
    // difference.
    ASSERT_TRUE(pass(request_of(GuestOp::unlockVolume, "device=/dev/nbd0p1")));
    EXPECT_EQ(engine_->drives.drives["d1"].mapper_devices, std::vector<std::string>{"/dev/mapper/kv-crypt"});
    EXPECT_TRUE(pass(request_of(GuestOp::readTest, "device=/dev/mapper/kv-crypt")));
}

TEST_F(DrivePassThrough, ChangingToolJobsAreRefusedOnReadOnlyDrivesAndBoundToTheDeviceIdentity) {
    auto start_job = [&](const std::string& form) { return pass(request_of(GuestOp::startJob, form)); };
    // Reading jobs pass unchanged, also on a read-only drive.
    engine_->drives.drives["d1"].record.read_only = true;
    // The value of repair matters: repair=true counts as reading and passes on a read-only drive,
    // while repair=1 further down is put through the identity check for changing jobs.
    for (const char* form : {"device=/dev/nbd0&kind=fsck", "device=/dev/nbd0&kind=fsck&repair=true"}) {
        ASSERT_TRUE(start_job(form)) << form;
        EXPECT_EQ(last_seen().body, std::string(form) + "&session=d1");
    }
    // Counted before the refusal, so an equal count afterwards proves that not even an identity
    // probe was sent.
    const auto sent = agent_.seen().size();
    auto refused = start_job("device=/dev/nbd0&kind=mkfs");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, status_number(StatusCode::Refused));
    EXPECT_EQ(refused.error().message, "The drive is served read-only: it is not changed");
    EXPECT_EQ(agent_.seen().size(), sent) << "nothing was asked of the guest";

    // Writable from here on, so that the jobs below get past the read-only refusal and meet the
    // device checks.
    engine_->drives.drives["d1"].record.read_only = false;
    auto no_device = start_job("kind=undo_repair");
    ASSERT_FALSE(no_device);
    EXPECT_EQ(no_device.error().code, status_number(StatusCode::BadRequest));
    EXPECT_EQ(no_device.error().message, "No device given");
    // By its name /dev/nbd0p7 is a partition of this drive, but the guest's storage view has no
    // row for it, so there is no identity to bind the job to.
    auto unknown = start_job("device=/dev/nbd0p7&kind=fsck&repair=1");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, status_number(StatusCode::Refused));
    EXPECT_EQ(unknown.error().message, "The engine could not read the identity of /dev/nbd0p7; it is not changed");
    // The probe is the last thing the guest saw, so the job itself was never sent.
    EXPECT_EQ(last_seen().command, static_cast<std::uint16_t>(GuestOp::probeStorage));

    // A partition without a serial of its own takes the whole device's; the app's values are replaced.
    ASSERT_TRUE(start_job("device=/dev/nbd0p1&expect_serial=forged&expect_size=1&kind=mkfs"));
    EXPECT_EQ(last_seen().body,
              "device=/dev/nbd0p1&expect_serial=WD-123&expect_size=536870912&kind=mkfs&session=d1");
}

// The drives of all users share one VM: a drive's probe shows its app the devices of its own
// user's drives alone.
TEST_F(DrivePassThrough, AProbeShowsOnlyTheDevicesOfTheCallersOwnDrives) {
    // An agent of its own, because the shared script's storage view has no second disk. It gives
    // this one view to whatever it is asked.
    ScriptedAgent probing([](const SeenRequest&) {
        return ScriptedReply{0, 1,
                             "kind=block&class=disk&name=nbd0&id_label=MINE\n"
                             "kind=block&class=disk&name=nbd1&id_label=THEIRS\n"
                             "kind=summary&block_count=2&root_device=vda\n"};
    });
    engine_->drives.drives["d1"].session = probing.session();
    ServedDrive& theirs = engine_->drives.drives["d2"];
    theirs.record.id = "d2";
    theirs.record.owner = kApp;
    theirs.record.guest_device = "/dev/nbd1";
    // The app is the same on both drives and only the user differs, so the filter has to go by
    // user and not by owning app.
    theirs.owner_uid = ::getuid() + 1;
    auto probed = pass(request_of(GuestOp::probeStorage, "", 0));
    ASSERT_TRUE(probed) << probed.error().message;
    // The nbd1 row is gone and the summary's block_count is lowered from 2 to 1 to match, so the
    // count does not reveal the hidden device. The other summary values stay.
    EXPECT_EQ(text_of(probed->body), "kind=block&class=disk&name=nbd0&id_label=MINE\nkind=summary&block_count=1&root_device=vda\n");
}

TEST(DiskPaths, PhysicalDrivesThatHoldWindowsAndTextsThatNameNoDiskAreRefused) {
    testing::TempHost host;
    auto engine = engine_core_new(true, qvwin::open_engine_log(host.path(), false), host.path(), host.path(), false);
    struct Case {
        std::string path;
        std::int64_t code;  // 0: accepted
    };
    constexpr std::int64_t kBad = status_number(StatusCode::BadRequest);
    // A drive letter alone or with just its root names no disk file and is refused, as are volumes
    // in device form, with either kind of slash. Of the device paths here only PhysicalDrive with
    // a number is accepted; ordinary files, network shares and Unix paths pass.
    for (const auto& c : std::vector<Case>{{"\\\\.\\PhysicalDrive37", 0},
                                           {"C:", kBad}, {"x", kBad}, {"C:\\", kBad}, {"C:\\a", 0},
                                           {"C:/a.img", 0}, {"\\\\server\\share\\a.vhd", 0}, {"\\\\.\\C:", kBad},
                                           {"\\\\?\\C:\\a", kBad}, {"//./C:", kBad}, {"/srv/disk.img", 0}}) {
        auto checked = check_disk_path(*engine, c.path);
        EXPECT_EQ(checked ? 0 : checked.error().code, c.code) << c.path;
    }
    // The system disk is found by device at each use; when it cannot be found, every disk is refused.
    engine->system_disks = {kEveryDiskMark};
    // The upper-case spelling is recognised as a physical drive too, and the message repeats the
    // path as the caller wrote it.
    auto windows = check_disk_path(*engine, "\\\\.\\PHYSICALDRIVE0");
    ASSERT_FALSE(windows);
    EXPECT_EQ(windows.error().code, status_number(StatusCode::Refused));
    EXPECT_EQ(windows.error().message, "\\\\.\\PHYSICALDRIVE0 holds Windows and cannot be opened");
    EXPECT_FALSE(check_disk_path(*engine, "\\\\.\\PhysicalDrive5"));
}

TEST(DriveDevices, ADeviceBelongsToTheDriveAsItsPartitionOrItsMapperDevice) {
    const std::vector<std::string> mappers{"/dev/mapper/x"};
    // Accepted are the device itself, the device followed by "p" and a number, and an exact entry
    // of the mapper list.
    for (const char* device : {"/dev/nbd0", "/dev/nbd0p12", "/dev/mapper/x"})
        EXPECT_TRUE(device_belongs_to_drive(device, "/dev/nbd0", mappers)) << device;
    // Near misses: "p" without a number, a trailing or doubled slash, and nbd10, which merely
    // begins with nbd0. The path with ".." begins with a known mapper device but leads to another
    // drive's, so mapper entries must match in full.
    for (const char* device : {"/dev/nbd0p", "/dev/nbd0/", "/dev/nbd1", "/dev/nbd10", "/dev/mapper/y",
                               "/dev/mapper/x/../../nbd1", "/dev//nbd0"})
        EXPECT_FALSE(device_belongs_to_drive(device, "/dev/nbd0", mappers)) << device;
    // An empty drive device must match nothing; treated as a prefix it would match every device.
    EXPECT_FALSE(device_belongs_to_drive("/dev/nbd0", "", mappers));
}

TEST(DiskClaiming, TheRefusalNamesTheHolder) {
    testing::TempHost host;
    auto engine = engine_core_new(true, qvwin::open_engine_log(host.path(), false), host.path(), host.path(), false);
    struct Case {
        std::string disk;
        qvwin::ClaimHolder holder;
        std::int64_t code;
        std::string error;
    };
    // The holder's engine picks the code: "rescue" gives HeldByRescue, the others Busy. Where the
    // holder left its name or engine empty, the message falls back to a general phrase, while the
    // fields still carry the empty texts.
    const std::vector<Case> cases{
        {"\\\\.\\PhysicalDrive3", {"rescue", "app.one", ""}, status_number(StatusCode::HeldByRescue),
         "\\\\.\\PhysicalDrive3 is being recovered by another Kestrelvane app"},
        {"\\\\.\\PhysicalDrive4", {"disk", "app.two", "Two"}, status_number(StatusCode::Busy), "\\\\.\\PhysicalDrive4 is in use by Two (disk engine)"},
        {"\\\\.\\PhysicalDrive5", {"", "", ""}, status_number(StatusCode::Busy),
         "\\\\.\\PhysicalDrive5 is in use by another Kestrelvane app (another engine)"},
    };
    // Keeps the claims alive until the test ends, so each disk is still held when claim_for_app
    // tries it.
    std::vector<qvwin::DiskClaim> held;
    for (const auto& c : cases) {
        // The claim is made directly under the id derived from the disk's path, as another engine
        // would hold it. The variant is checked before std::get, which throws if creating the
        // claim gave something else.
        auto first = qvwin::create_claim(qvwin::claim_id(c.disk), c.holder);
        ASSERT_TRUE(std::holds_alternative<qvwin::DiskClaim>(first)) << c.disk;
        held.push_back(std::get<qvwin::DiskClaim>(std::move(first)));
        auto refused = claim_for_app(*engine, c.disk, kApp);
        ASSERT_FALSE(refused) << c.disk;
        EXPECT_EQ(refused.error().code, c.code) << c.disk;
        EXPECT_EQ(refused.error().message, c.error);
        EXPECT_EQ(refused.error().fields, (qvproto::TextMap{{"engine", c.holder.engine},
                                                            {"owner", c.holder.owner},
                                                            {"ownerName", c.holder.owner_name}}));
    }
    // No row above claims this disk, so the claim succeeds. Reading it back by id shows what
    // another engine would learn about the holder: the engine's kind, the app's id and its name.
    auto mine = claim_for_app(*engine, "\\\\.\\PhysicalDrive6", kApp);
    ASSERT_TRUE(mine);
    EXPECT_EQ(qvwin::read_claim(mine->id()), (qvwin::ClaimHolder{"rescue", "com.kestrelvane.disks", "Disks"}));
}

}  // namespace
}  // namespace engine
