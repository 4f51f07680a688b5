// The worker's session against a real rescue: the rescue engine program with the stand-in
// compute service and the project's guest image, a source image with known files.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/engine_client/engine_session.hpp"
#include "apps/common/tests/env_guard.hpp"
#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "qvproto/engine_messages.hpp"

namespace apps {
namespace {

using qvproto::StatusCode;
using qvproto::status_number;

using namespace std::chrono_literals;
using engine::testing::file_text;
using engine::testing::sha256_of_file;
using engine::testing::SourceUnchanged;
using engine::testing::wait_until;

// Guest operations this guest agent build may not serve yet.
bool not_in_this_agent(const std::string& error) {
    // The wording is all there is to go by, since callers pass the plain error string from
    // guest_request. If the agent's text changes, the tests below fail instead of skipping.
    return error.find("is not available in this agent build") != std::string::npos;
}

// Returns "" both for a key that is absent and for one with an empty value, so callers should
// compare against a non-empty text.
std::string form_value(const GuestReply& reply, std::string_view key) {
    std::string_view body(reinterpret_cast<const char*>(reply.body.data()), reply.body.size());
    return qvproto::text_map_get(qvproto::decode_form(body), key).value_or("");
}

class SessionOnARescue : public engine::testing::RescueEngine {
  protected:
    // The fixture's members are built before SetUp runs, so session_ already exists when
    // LOCALAPPDATA is pointed at the test's own host folder.
    void SetUp() override { env_.set("LOCALAPPDATA", (host_.path() / "local").string()); }
    // Reads the file anew on each call, so an expectation sees what was logged up to that moment.
    std::string app_log() const { return file_text(*app_data_dir() / "app.log"); }

    // Declared before session_, so it is destroyed after it.
    testing::EnvGuard env_;
    EngineSession session_ = new_engine_session();
};

TEST_F(SessionOnARescue, ReadsListsAndHashesFilesAndFollowsAJob) {
    SKIP_WITHOUT_RESCUES();
    // 17 bytes of first line plus 300,000 bytes of 'n' make 300,017, so both the head and the tail
    // of the file have known contents.
    const std::string note = "the rescued note\n" + std::string(300'000, 'n');
    const auto image = make_source(
        "files", {{"docs/note.txt", note}, {"docs/b.txt", "b"}, {"top.txt", "top"}}, 24);
    // Hashed from the host's tree, not through the rescue, so the guest's digest is checked
    // against an independent one.
    const std::string note_sha =
        sha256_of_file(host_.path() / "trees" / "files" / "docs" / "note.txt");
    // Created before the engine starts and checked after the rescue is stopped, so the check spans
    // the whole rescue.
    SourceUnchanged unchanged(image);
    start_engine();

    std::vector<std::string> sources{image.string()};
    auto rescue = apps::start_rescue(session_, sources, "", false);
    ASSERT_TRUE(rescue) << rescue.error().message << "\n" << engine_log();
    EXPECT_EQ(rescue->id, "r1");
    EXPECT_EQ(rescue->state, "ready");
    EXPECT_EQ(rescue->owner.bundle_id, "com.kestrelvane.recovery");
    EXPECT_EQ(rescue->sources, sources);
    EXPECT_FALSE(rescue->host_share_path.empty());
    // The brackets and quotes are how fmt prints a range of strings; the log line has to name the
    // source in that form.
    EXPECT_NE(app_log().find(fmt::format("rescue r1 on [\"{}\"]", image.string())),
              std::string::npos)
        << app_log();

    ASSERT_TRUE(apps::guest_request(session_, qvproto::GuestOp::prepareStorage,
                                    {{"policy", "readonly"}, {"lvm", "0"}, {"zfs", "0"}}));
    auto assembled = apps::guest_request(session_, qvproto::GuestOp::assembleStorage, {{"policy", "readonly"}});
    ASSERT_TRUE(assembled) << assembled.error();
    EXPECT_EQ(form_value(*assembled, "access_policy"), "readonly");

    // An operation the engine keeps from apps: refused, and the rescue stays.
    auto refused = apps::guest_call(session_, qvproto::GuestOp::shutdown, {});
    // guest_call is used here because its error carries a code and a message, where guest_request
    // gives only text.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, status_number(StatusCode::Refused));
    EXPECT_EQ(refused.error().message, "shutdown is not available to apps");
    EXPECT_TRUE(session_.rescue);

    // Operations the agent lacks are collected rather than skipped at once, so that the remaining
    // checks still run.
    std::vector<std::string> skipped;
    const std::string target = "/run/kestrelvane/rescue/case1";
    auto mounted = apps::guest_request(session_, qvproto::GuestOp::mountExport,
                                       {{"device", "/dev/nbd0"},
                                        {"target", target},
                                        {"fstype", ""},
                                        {"options", "ro"},
                                        {"exposure", "preview"},
                                        {"access", "ro"}});
    // Only the "not available in this agent build" error is tolerated; any other failure goes to
    // the else branch and fails the assertion there.
    if (!mounted && not_in_this_agent(mounted.error())) {
        skipped.push_back("mountExport: " + mounted.error());
    } else {
        ASSERT_TRUE(mounted) << mounted.error();
        auto entries = apps::read_dir_page(session_, target + "/docs");
        ASSERT_TRUE(entries) << entries.error();
        // An assertion, not an expectation, because the next lines index both entries.
        ASSERT_EQ(entries->size(), 2u);
        EXPECT_EQ((*entries)[0].name, "b.txt");
        EXPECT_EQ((*entries)[1].name, "note.txt");
        EXPECT_EQ((*entries)[1].size, note.size());
        EXPECT_TRUE(entry_mtime_seconds((*entries)[1]).has_value());

        const std::string path = target + "/docs/note.txt";
        auto head = apps::read_file_range(session_, path, 0, 17);
        ASSERT_TRUE(head) << head.error();
        EXPECT_EQ(std::string(head->begin(), head->end()), "the rescued note\n");
        // Starts at 300,012 and asks for 100 bytes where only 5 remain: a read across the end has
        // to return the short rest, not an error.
        auto tail = apps::read_guest_file(session_, path, note.size() - 5, 100, 5000);
        ASSERT_TRUE(tail) << tail.error().message;
        EXPECT_EQ(std::string(tail->begin(), tail->end()), "nnnnn");
        auto hash = apps::hash_guest_file(session_, path, 30'000);
        ASSERT_TRUE(hash) << hash.error();
        EXPECT_EQ(hash->digest, note_sha);
        EXPECT_EQ(hash->bytes, note.size());
        auto missing = apps::read_file_range(session_, target + "/docs/none.txt", 0, 1);
        EXPECT_FALSE(missing);
        EXPECT_TRUE(session_.rescue);  // a guest failure is not a lost rescue
    }

    auto job =
        apps::guest_request(session_, qvproto::GuestOp::startJob,
                            {{"kind", "signature_scan"}, {"device", "/dev/nbd0"}, {"length", "0"}});
    if (!job && not_in_this_agent(job.error())) {
        skipped.push_back("startJob: " + job.error());
    } else {
        ASSERT_TRUE(job) << job.error();
        std::string state;
        ASSERT_TRUE(wait_until(
            [&] {
                auto status = apps::guest_request(session_, qvproto::GuestOp::jobStatus, {});
                // A failed poll becomes "error ...", which also differs from "running". The wait
                // then ends at once, and the check for "finished" shows the error text instead of
                // a timeout.
                state = status ? form_value(*status, "state") : "error " + status.error();
                return state != "running";
            },
            60s));
        EXPECT_EQ(state, "finished");
        EXPECT_EQ(app_log().find("jobStatus"), std::string::npos);  // polls are not logged
    }

    // The engine ends the rescue; a call that still names it finds it gone.
    auto held = *session_.rescue;
    // The rescue was copied into held first, because stopping clears session_.rescue.
    apps::stop_rescue(session_);
    EXPECT_FALSE(session_.rescue);
    EXPECT_TRUE(no_vm_left());
    // With the old rescue put back, the session believes it is still live, and the next call names
    // a rescue that the engine has ended.
    session_.rescue = held;
    auto gone = apps::guest_call(session_, qvproto::GuestOp::ping, {});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, status_number(StatusCode::NotFound));
    // NotFound clears the rescue but keeps the link, unlike the refused shutdown and the missing
    // file above, which left the rescue in place.
    EXPECT_FALSE(session_.rescue);
    EXPECT_TRUE(session_.link);
    EXPECT_NE(app_log().find("the rescue is gone: "), std::string::npos);
    unchanged.expect_held(engine_log());
    // Comes last because GTEST_SKIP returns from the test, and anything after it would not run.
    if (!skipped.empty())
        GTEST_SKIP() << "this guest agent build lacks: "
                     << fmt::format("{}", fmt::join(skipped, "; "));
}

TEST_F(SessionOnARescue, RefusedStartsKeepTheEnginesCodeAndTheLink) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("refused", {{"a.txt", "a"}});
    start_engine();
    struct Case {
        std::vector<std::string> sources;
        std::string workspace;
        std::int64_t code;
        std::string message;
    };
    // Each case has one thing wrong: the first has no sources, the second a valid image but a
    // relative workspace. Both run on the same session, so the second also shows that a refusal
    // leaves it usable.
    for (const auto& c : std::vector<Case>{
             {{}, "", status_number(StatusCode::BadRequest), "No sources"},
             {{image.string()},
              "relative/results",
              status_number(StatusCode::BadRequest),
              "the workspace must be an absolute path: relative/results"},
         }) {
        auto refused = apps::start_rescue(session_, c.sources, c.workspace, false);
        ASSERT_FALSE(refused) << c.message;
        EXPECT_EQ(refused.error().code, c.code);
        EXPECT_EQ(refused.error().message, c.message);
        EXPECT_TRUE(session_.link);
        EXPECT_FALSE(session_.rescue);
    }
    EXPECT_TRUE(no_vm_left());
    // A real request after the refusals shows that the link still works, not merely that it is
    // still set.
    auto disks = list_disks(session_);
    ASSERT_TRUE(disks) << disks.error().message;
}

}  // namespace
}  // namespace apps
