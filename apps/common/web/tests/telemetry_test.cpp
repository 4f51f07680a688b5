/*
 * Exercises the path of a usage event: recorded into a spool file on disk, sent in batches to a
 * local HTTPS server, then removed, kept or discarded depending on the answer. The registry switch
 * gates both recording and sending, and the spool also holds the day of the last launch and the
 * time until which the service has paused collection. Tests prepare the spool by writing its file,
 * trigger a send by hand, and compare the recorded requests with what is left in the file. The
 * remaining tests cover the sender thread's stop, the engine failure reasons and the regional
 * default.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "apps/common/web/machine_identity.hpp"
#include "apps/common/web/product_info.hpp"
#include "apps/common/web/service_client.hpp"
#include "apps/common/web/telemetry.hpp"
#include "apps/common/web/telemetry_sender.hpp"
#include "apps/common/web/telemetry_spool.hpp"
#include "apps/common/desktop/desktop_registry.hpp"
#include "apps/common/desktop/settings.hpp"
#include "web_test_support.hpp"
#include "qvproto/engine_messages.hpp"

namespace apps {
namespace {

using qvproto::StatusCode;
using qvproto::status_number;

namespace fs = std::filesystem;
using qvproto::JsonValue;
using testing::TestRequest;
using testing::TestResponse;

// Tests see state only through the spool file, the registry and the server's request list. spool()
// reads the file afresh each time, so a copy taken before a send does not change with it.
class TelemetryTest : public testing::WebTest {
protected:
    TelemetryTest() {
        // The sender thread of a real start stays out of these tests; they send by hand.
        set_telemetry_context("tidewell");
        answer(200, "{}");
    }

    fs::path spool_path() const { return local_app_data() / "Kestrelvane" / "telemetry-tidewell.json"; }
    void answer(std::uint32_t status, std::string body) {
        server_->set_handler([=](const TestRequest&) { return testing::reply(status, body); });
    }
    // Sets the registry value directly, because set_telemetry(true) would also record a
    // "telemetry_on" event and upset the counts. A failed assertion here leaves only this helper,
    // not the calling test.
    void switch_on() { ASSERT_TRUE(reg_set_dword(kSettingsKey, "Telemetry", 1)); }
    // The lock covers the read, so a writer that also takes it cannot change the file halfway
    // through. value() throws if the spool cannot be opened, which fails the test.
    TelemetrySpool spool() {
        std::lock_guard lock(spool_lock());
        return open_spool().value();
    }
    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const auto& event : spool().events) names.push_back(qvproto::get_text_or_empty(event, "name"));
        return names;
    }
    // A spool written as another run would have left it.
    void write_spool(std::int64_t day, std::int64_t off_until, int events, std::string_view prefix = "e") {
        // Events are named by prefix and index, so order and loss show in the names: two events
        // give "e0" and "e1". Writing the file directly bypasses the switch, the pause and the
        // size limit that recording applies. Doubled braces are fmt's escape for a literal brace.
        std::string list;
        for (int i = 0; i < events; ++i) {
            list += fmt::format(R"({}{{"name":"{}{}","ts":1700000000,"props":{{}}}})", i ? "," : "", prefix, i);
        }
        testing::write_text_file(spool_path(),
                                 fmt::format(R"({{"day":{},"off_until":{},"events":[{}]}})", day, off_until, list));
    }
    // Returns how many requests this one send caused, not the total so far. It needs a live
    // server_, since it reads the request list before and after.
    std::size_t send() {
        std::size_t before = server_->requests().size();
        testing::off_ui_thread([] {
            send_telemetry();
            return 0;
        });
        return server_->requests().size() - before;
    }
    // A missing request throws from at(), while a body without an events array gives an empty
    // list, so the comparison in the test fails instead of a null pointer being followed.
    std::vector<std::string> sent_names(std::size_t request) {
        auto body = qvproto::parse_json(server_->requests().at(request).body);
        std::vector<std::string> names;
        if (!body) return names;
        const JsonValue* events = qvproto::object_get(*body, "events");
        if (events == nullptr || events->as_array() == nullptr) return names;
        for (const auto& event : *events->as_array()) names.push_back(qvproto::get_text_or_empty(event, "name"));
        return names;
    }
};

TEST_F(TelemetryTest, NothingIsRecordedOrSentUntilSwitchedOn) {
    record_event("app_quit", {{"minutes", "3"}});
    record_app_launch_event();
    EXPECT_FALSE(fs::exists(spool_path()));

    // Events already waiting are neither sent nor deleted while the switch is off.
    write_spool(0, 0, 3);
    EXPECT_EQ(send(), 0u);
    EXPECT_EQ(spool().events.size(), 3u);
}

TEST_F(TelemetryTest, SwitchingOnRecordsOnceAndSwitchingOffForgetsWhatWaits) {
    // A pause ending at second 5 is long over, so it does not block recording, yet both it and the
    // day can be recognised again after switching off.
    write_spool(20260101, 5, 0);
    EXPECT_TRUE(set_telemetry(true));
    EXPECT_TRUE(set_telemetry(true));
    // The second call finds the switch already on and records nothing more.
    EXPECT_EQ(event_names(), std::vector<std::string>{"telemetry_on"});
    EXPECT_EQ(reg_get_dword(kSettingsKey, "Telemetry"), 1u);
    const JsonValue event = spool().events.at(0);
    EXPECT_EQ(qvproto::write_json(*qvproto::object_get(event, "props")), "{}");
    auto ts = qvproto::get_number(event, "ts");
    ASSERT_TRUE(ts);
    EXPECT_NEAR(*ts, static_cast<double>(unix_seconds_now()), 5.0);

    EXPECT_TRUE(set_telemetry(false));
    TelemetrySpool after = spool();
    EXPECT_TRUE(after.events.empty());
    // Only the events are forgotten. Losing the day would make the next launch count as the first
    // one again, and losing off_until would end a service pause early.
    EXPECT_EQ(after.day, 20260101);
    EXPECT_EQ(after.off_until, 5);
    record_event("app_quit", {});
    EXPECT_TRUE(spool().events.empty());
}

TEST_F(TelemetryTest, EventsKeepTheirLimits) {
    switch_on();
    EventProps props;
    // One property more than the limit of 16, with k0 overlong in ASCII and k1 overlong in
    // three-byte characters.
    for (int i = 0; i < 17; ++i) props.emplace_back(fmt::format("k{}", i), i == 0 ? std::string(70, 'v') : "x");
    props[1].second.clear();
    for (int i = 0; i < 70; ++i) props[1].second += "字";
    write_spool(0, 0, 500);
    record_event("custom", props);
    auto events = spool().events;
    ASSERT_EQ(events.size(), 500u);
    // The spool was full at 500, so adding one pushes out the oldest, "e0".
    EXPECT_EQ(qvproto::get_text_or_empty(events.front(), "name"), "e1");
    const JsonValue* kept = qvproto::object_get(events.back(), "props");
    ASSERT_TRUE(kept && kept->as_object());
    EXPECT_EQ(kept->as_object()->size(), 16u);
    EXPECT_EQ(qvproto::get_text_or_empty(*kept, "k0"), std::string(64, 'v'));
    // The limit of 64 counts characters, not bytes: 64 three-byte characters stay, 192 bytes in
    // all. A cut at 64 bytes would split a character.
    EXPECT_EQ(qvproto::get_text_or_empty(*kept, "k1").size(), 64u * 3);
    EXPECT_EQ(qvproto::object_get(*kept, "k16"), nullptr);
}

TEST_F(TelemetryTest, ServicePauseDropsEventsUntilItEnds) {
    switch_on();
    // During a pause events are dropped, not held back for later. An end one second in the past is
    // enough for recording to resume.
    write_spool(0, unix_seconds_now() + 3600, 0);
    record_event("app_quit", {});
    EXPECT_TRUE(spool().events.empty());
    write_spool(0, unix_seconds_now() - 1, 0);
    record_event("app_quit", {});
    EXPECT_EQ(event_names(), std::vector<std::string>{"app_quit"});
}

TEST_F(TelemetryTest, LaunchIsFirstTodayOncePerLocalDay) {
    switch_on();
    record_app_launch_event();
    record_app_launch_event();
    EXPECT_EQ(spool().day, local_date_number());
    // A stored day other than today's makes the next launch the first of its day again.
    write_spool(local_date_number() - 1, 0, 0);
    record_app_launch_event();
    auto events = spool().events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(qvproto::get_text_or_empty(*qvproto::object_get(events[0], "props"), "first_today"), "1");
}

TEST_F(TelemetryTest, FirstAndSecondLaunchOfADay) {
    switch_on();
    write_spool(0, 0, 0);
    record_app_launch_event();
    record_app_launch_event();
    std::vector<std::string> flags;
    for (const auto& event : spool().events) {
        flags.push_back(qvproto::get_text_or_empty(*qvproto::object_get(event, "props"), "first_today"));
    }
    // The first launch stores today's day in the spool; the second finds it there and is flagged
    // "0".
    EXPECT_EQ(flags, (std::vector<std::string>{"1", "0"}));
}

TEST_F(TelemetryTest, CorruptSpoolReadsAsEmptyAndIsReplaced) {
    switch_on();
    // Covers text that is not JSON, the wrong top-level type, members of the wrong types, and an
    // empty file. Each reads as an empty spool with day 0, and the next recorded event replaces
    // the file.
    for (std::string_view text : {"not json", "[1,2]", R"({"day":"x","off_until":null,"events":{}})", ""}) {
        testing::write_text_file(spool_path(), text);
        TelemetrySpool read = spool();
        EXPECT_TRUE(read.events.empty()) << text;
        EXPECT_EQ(read.day, 0) << text;
        record_event("app_quit", {});
        EXPECT_EQ(event_names(), std::vector<std::string>{"app_quit"}) << text;
    }
    testing::write_text_file(spool_path(), R"({"off_until":1e300})");
    // Converting a double beyond the range of int64 is undefined in C++, so the reader has to
    // clamp the value first.
    EXPECT_EQ(spool().off_until, std::numeric_limits<std::int64_t>::max());
}

TEST_F(TelemetryTest, EngineEventsAreRecordedOncePerRun) {
    switch_on();
    // The start time lies 1.5 seconds back, so the kept event must show at least 1500 ms; had the
    // second call won, the value would be near zero. Likewise only the first failure is kept, with
    // the reason for "vmpReboot" and not for "virtOff".
    record_engine_ready(std::chrono::steady_clock::now() - std::chrono::milliseconds(1500));
    record_engine_ready(std::chrono::steady_clock::now());
    engine_failure_event(status_number(StatusCode::Unavailable), "vmpReboot");
    engine_failure_event(status_number(StatusCode::Unavailable), "virtOff");
    auto events = spool().events;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(qvproto::get_text_or_empty(events[0], "name"), "engine_ready");
    auto ms = std::stoll(qvproto::get_text_or_empty(*qvproto::object_get(events[0], "props"), "ms"));
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 60'000);
    EXPECT_EQ(qvproto::write_json(*qvproto::object_get(events[1], "props")),
              R"({"reason":"reboot_required","code":"3305"})");
}

TEST(EngineFailureReason, TheEnginesReasonCodeDecidesNeverTheWordsOfItsMessage) {
    // Only the exact codes map to a reason of their own. A readable sentence, even one that asks
    // for a restart, falls to "engine_error" like an unknown code.
    for (auto [code, reason] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"vmpReboot", "reboot_required"},
             {"virtOff", "virtualization_off"},
             {"vmpOff", "vmp_off"},
             {"notReady", "engine_error"},
             {"", "engine_error"},
             {"Please restart the computer", "engine_error"},
             {"虚拟化未开启", "engine_error"},
         }) {
        EXPECT_EQ(engine_failure_reason(code), reason) << code;
    }
}

TEST_F(TelemetryTest, DeliversInBatchesOfAHundredWithTheEnvelope) {
    switch_on();
    write_spool(0, 0, 230);
    std::string first_events;
    auto spooled = spool().events;
    // The expected text is built before sending, because delivery empties the spool.
    for (std::size_t i = 0; i < 100; ++i) first_events += (i ? "," : "") + qvproto::write_json(spooled[i]);
    // 230 events go out oldest first as 100, 100 and 30, so the second request starts at "e100".
    EXPECT_EQ(send(), 3u);
    auto requests = server_->requests();
    EXPECT_EQ(requests[0].path, "/api/app/telemetry");
    EXPECT_EQ(requests[0].header("User-Agent"), "Kestrelvane-tidewell/27.1.49.7333 (direct; Windows; x86_64)");
    std::string envelope = qvproto::write_json(service_request_body("tidewell"));
    // Drops the envelope's closing brace so that the events array can follow as its last member.
    envelope.pop_back();
    EXPECT_EQ(requests[0].body, envelope + R"(,"events":[)" + first_events + "]}");
    EXPECT_EQ(sent_names(1).front(), "e100");
    EXPECT_EQ(sent_names(2).size(), 30u);
    EXPECT_TRUE(spool().events.empty());
}

TEST_F(TelemetryTest, AWakeUpSendsAtMostFiveBatches) {
    switch_on();
    write_spool(0, 0, 650);
    EXPECT_EQ(send(), 5u);
    // Five batches of 100 leave 150 of the 650 events for a later send.
    EXPECT_EQ(spool().events.size(), 150u);
}

TEST_F(TelemetryTest, UnreachableOrBusyServiceKeepsTheBatch) {
    switch_on();
    write_spool(0, 0, 3);
    // A failure that may pass ends the send after one request and leaves the batch in place. A 200
    // with "[]" is treated the same way, since the answer has to be an object.
    for (std::uint32_t status : {503u, 429u}) {
        answer(status, "");
        EXPECT_EQ(send(), 1u);
        EXPECT_EQ(spool().events.size(), 3u);
    }
    answer(200, "[]");
    EXPECT_EQ(send(), 1u);
    EXPECT_EQ(spool().events.size(), 3u);
    auto stalled = testing::reply(200, "{}");
    stalled.delay = std::chrono::seconds(20);
    server_->set_handler([=](const TestRequest&) { return stalled; });
    break_transport(Transport::TimeOut);
    EXPECT_EQ(send(), 1u);
    EXPECT_EQ(spool().events.size(), 3u);
    // Undoes break_transport, so that the next failure comes from the missing server and not from
    // the earlier setting.
    replace_web_endpoints_for_tests(test_endpoints());

    // Recorded while offline, delivered once the service is back.
    server_.reset();
    record_event("app_quit", {});
    // Calls send_telemetry() itself because send() would read the request list through the now
    // empty server_.
    testing::off_ui_thread([] {
        send_telemetry();
        return 0;
    });
    EXPECT_EQ(spool().events.size(), 4u);
    // The new server starts with an empty request list and no handler, so the endpoints and the
    // answer are set again and request 0 is the first one after the outage.
    server_ = std::make_unique<testing::LocalHttpsServer>(host_.path());
    replace_web_endpoints_for_tests(test_endpoints());
    answer(200, "{}");
    EXPECT_EQ(send(), 1u);
    EXPECT_EQ(sent_names(0), (std::vector<std::string>{"e0", "e1", "e2", "app_quit"}));
    EXPECT_TRUE(spool().events.empty());
}

TEST_F(TelemetryTest, RefusedBatchIsDroppedAndSendingGoesOn) {
    switch_on();
    write_spool(0, 0, 150);
    answer(400, R"({"error":"bad_batch"})");
    // A refused batch is dropped and does not stop the send: 100 events, then 50, give two
    // requests. Keeping it would make each later send start with the same refused batch.
    EXPECT_EQ(send(), 2u);
    EXPECT_TRUE(spool().events.empty());
}

TEST_F(TelemetryTest, ServiceCanSwitchCollectionOffForSevenDays) {
    switch_on();
    write_spool(0, 0, 150);
    answer(200, R"({"enabled":true})");
    EXPECT_EQ(send(), 2u);

    write_spool(0, 0, 150);
    answer(200, R"({"enabled":false})");
    // The first answer ends the send, so the remaining 50 events are discarded unsent. With
    // "enabled" true, the same 150 took two requests.
    EXPECT_EQ(send(), 1u);
    TelemetrySpool stopped = spool();
    EXPECT_TRUE(stopped.events.empty());
    // 604,800 seconds are 7 × 24 × 3,600; the tolerance covers the time the test itself takes.
    EXPECT_NEAR(static_cast<double>(stopped.off_until), static_cast<double>(unix_seconds_now() + 604'800), 5.0);
    record_event("app_quit", {});
    EXPECT_TRUE(spool().events.empty());
    EXPECT_EQ(send(), 0u);
}

TEST_F(TelemetryTest, EventsRecordedDuringASendStaySpooled) {
    switch_on();
    write_spool(0, 0, 2);
    // The handler has to be copyable and an atomic is not, so the flag sits behind a shared
    // pointer, which also lets copies of the handler share it. exchange(false) returns true just
    // once, so only the first request records an event.
    auto first = std::make_shared<std::atomic<bool>>(true);
    server_->set_handler([first](const TestRequest&) {
        if (first->exchange(false)) record_event("during_send", {});
        return testing::reply(200, "{}");
    });
    // The event recorded while the first batch is under way must outlive that batch's removal.
    // Clearing the whole spool after the answer would lose it, and there would be no second
    // request.
    EXPECT_EQ(send(), 2u);
    EXPECT_EQ(sent_names(0), (std::vector<std::string>{"e0", "e1"}));
    EXPECT_EQ(sent_names(1), std::vector<std::string>{"during_send"});
}

// The sender sleeps a quarter of an hour between sends; leaving the application wakes it.
TEST(TelemetrySender, EndsWhenStoppedInsteadOfSleepingOn) {
    start_telemetry_sender();
    // The deadline is far shorter than the sender's sleep, so a true result means the thread was
    // woken and did not sleep on.
    EXPECT_TRUE(stop_telemetry_sender(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    start_telemetry_sender();  // not again once stopped
    // With a deadline of right now, this is true only if no thread is running, which shows that
    // the second start did nothing.
    EXPECT_TRUE(stop_telemetry_sender(std::chrono::steady_clock::now()));
}

TEST(RegionDefault, OnlyKnownRegionsOutsideTheEeaStartChecked) {
    // An unknown region counts as not outside, so the default stays on the careful side; "GB" and
    // "CH" are answered the same way.
    for (auto [region, outside] : std::initializer_list<std::pair<std::string_view, bool>>{
             {"DE", false}, {"GB", false}, {"CH", false}, {"NO", false}, {"US", true}, {"CN", true}, {"", false}}) {
        EXPECT_EQ(region_outside_eea(region), outside) << region;
    }
    ::setenv("LANG", "en_US.UTF-8", 1);
    // Without an argument the region comes from the machine, here from LANG.
    EXPECT_TRUE(region_outside_eea());
    ::setenv("LANG", "de_AT.UTF-8", 1);
    EXPECT_FALSE(region_outside_eea());
    ::unsetenv("LANG");
}

}  // namespace
}  // namespace apps
