/*
 * Runs the feedback and device-erase calls against a local HTTPS test server and checks the exact
 * bytes sent and the texts shown for failures. The fixture fixes the machine facts first (language
 * setting, Windows build, model name), so the envelope that opens each request body can be
 * predicted character by character. Tests set the server's answer, call through a helper that
 * leaves the UI thread, then read the recorded requests back. The last tests call the failure,
 * model-name, region and device-key functions directly, without the fixture.
 */
#include <gtest/gtest.h>

#include <thread>

#include "apps/common/web/feedback.hpp"
#include "apps/common/web/machine_identity.hpp"
#include "apps/common/web/service_client.hpp"
#include "web_test_support.hpp"

namespace apps {
namespace {

using testing::TestRequest;
using testing::TestResponse;

// Agent string expected on service requests. The update check identifies itself with the part
// before the parenthesis only.
constexpr std::string_view kAgent = "Kestrelvane-tidewell/27.1.49.7333 (direct; Windows; x86_64)";

class ServiceClientTest : public testing::WebTest {
protected:
    // These values feed envelope_text(): build 19045 becomes "10.0.19045", LANG gives region "DE",
    // and the model loses its outer blanks and the trademark sign. Change one here and the
    // expected envelope must change with it.
    ServiceClientTest() {
        ::setenv("LANG", "de_DE.UTF-8", 1);
        set_hklm_text("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber", "19045");
        set_hklm_text("HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemProductName", "  Contoso Box\u2122 7 (2024)  ");
        answer(200, R"({"ticket":"T-17"})");
    }
    // The environment belongs to the process, so a LANG left set would decide the region seen by
    // tests that run later.
    ~ServiceClientTest() override { ::unsetenv("LANG"); }

    void answer(std::uint32_t status, std::string body) {
        server_->set_handler([=](const TestRequest&) { return testing::reply(status, body); });
    }
    std::string envelope_text() const {
        // The closing brace is left off on purpose: feedback appends its own members before it,
        // while an erase request appends just "}". The second raw string needs its own delimiter
        // because the model's ")" followed by a quote would end a plain one.
        return R"({"device":")" + device_key("kestrelvane-dev1") +
               R"(","app":{"product":"tidewell","flavor":"direct","version":"27.1.49.7333","build":"7333",)"
               R"json("os":"10.0.19045","arch":"x86_64","model":"Contoso Box 7 (2024)","lang":"zh-Hans","region":"DE"})json";
    }
    std::expected<std::string, ServiceError> feedback(std::string message, std::string email = "",
                                                      std::string context = "",
                                                      std::optional<std::string> bundle = std::nullopt) {
        // Capturing by value gives the closure its own bundle, so the view taken from it stays
        // valid for the whole call. With no bundle the optional stays empty, which differs from
        // passing an empty text.
        return testing::off_ui_thread([=] {
            std::optional<std::string_view> diagnostics;
            if (bundle) diagnostics = *bundle;
            return send_feedback("tidewell", "bug", message, email, context, diagnostics);
        });
    }
};

TEST_F(ServiceClientTest, FeedbackSendsTheEnvelopeAndItsMembersAndGivesTheTicket) {
    auto ticket = feedback("  it hangs \n", "  me@example.org ", "");
    ASSERT_TRUE(ticket);
    EXPECT_EQ(*ticket, "T-17");
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/app/feedback");
    EXPECT_EQ(requests[0].header("User-Agent"), kAgent);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, envelope_text() + R"(,"kind":"bug","message":"it hangs","email":"me@example.org"})");

    // The same PC always sends the same device value.
    ASSERT_TRUE(feedback("again"));
    // 77 characters cover the opening {"device":" (11), the 64-character key, and the closing
    // quote and comma (2).
    EXPECT_EQ(server_->requests()[1].body.substr(0, 77), requests[0].body.substr(0, 77));
}

TEST_F(ServiceClientTest, FeedbackMessageLengthIsCheckedBeforeSending) {
    struct Case {
        std::string message;
        bool sent;
    };
    std::string chinese_20000;
    for (int i = 0; i < 20'000; ++i) chinese_20000 += "字";
    // Length is counted in characters after trimming: "   a  " counts as 1 and is refused, "你好" is
    // 2 characters in 6 bytes and passes, and 20,000 Chinese characters pass although they take
    // 60,000 bytes. One character over 20,000 is refused.
    for (const Case& c : {Case{"a", false}, Case{"   a  ", false}, Case{"", false}, Case{"你好", true},
                          Case{std::string(20'000, 'x'), true}, Case{chinese_20000, true},
                          Case{std::string(20'001, 'x'), false}}) {
        std::size_t before = server_->requests().size();
        auto result = feedback(c.message);
        EXPECT_EQ(result.has_value(), c.sent) << c.message.size();
        // A refused message must leave the request count unchanged: its status 400 is made up
        // locally and does not come from the server.
        EXPECT_EQ(server_->requests().size(), before + (c.sent ? 1 : 0));
        if (!c.sent) {
            EXPECT_EQ(result.error(), (ServiceError{"feedback_invalid", 400}));
            EXPECT_EQ(service_error_text(result.error()), "请至少写 2 个字。");
        }
    }
}

TEST_F(ServiceClientTest, FeedbackOptionalMembers) {
    std::string long_context = "ctx " + std::string(2'100, 'c');
    // An email of blanks and an empty diagnostics text are left out altogether, not sent as empty
    // members. The context is cut to its first 2,000 characters.
    ASSERT_TRUE(feedback("hello", "   ", long_context, std::string("")));
    std::string body = server_->requests().back().body;
    EXPECT_EQ(body.find("\"email\""), std::string::npos);
    EXPECT_EQ(body.find("\"diagnostics\""), std::string::npos);
    EXPECT_NE(body.find(R"("context":")" + long_context.substr(0, 2'000) + R"("})"), std::string::npos);

    // 600,000 bytes with a three-byte character across the cut at byte 88,000.
    std::string bundle = std::string(87'999, 'a') + "\xe5\xad\x97" + std::string(600'000 - 88'002, 'b');
    ASSERT_EQ(bundle.size(), 600'000u);
    ASSERT_TRUE(feedback("hello", "", "", bundle));
    auto sent = qvproto::parse_json(server_->requests().back().body);
    ASSERT_TRUE(sent);
    std::string diagnostics = qvproto::get_text_or_empty(*sent, "diagnostics");
    // The end of the bundle is what survives. Keeping the last 512,000 of 600,000 bytes would
    // start at offset 88,000, the second byte of the character at 87,999. The start therefore
    // moves on to 88,002, leaving 511,998 bytes of valid UTF-8.
    EXPECT_EQ(diagnostics, bundle.substr(88'002));
    EXPECT_EQ(diagnostics.size(), 511'998u);
}

TEST_F(ServiceClientTest, AnswersAndFailuresReadAsUserTexts) {
    struct Case {
        std::uint32_t status;
        std::string body;
        ServiceError error;
        std::string text;
    };
    const std::string offline = "连不上服务器，请检查网络后再试。";
    // A 200 whose body is no JSON object, or is one byte over the limit, counts as no answer at
    // all: status 0 and the offline text. Otherwise the status is kept, and the error code too if
    // it is a string. Texts for known codes and server errors come first; the remaining ones show
    // the code, or the status when there is no code.
    for (const Case& c : {
             Case{200, "[1,2]", {"", 0}, offline},
             Case{200, "<html>", {"", 0}, offline},
             Case{200, std::string(kHttpsBodyLimit + 1, ' '), {"", 0}, offline},
             Case{403, R"({"error":"rate_limited"})", {"rate_limited", 403}, "操作太频繁，请过几分钟再试。"},
             Case{403, "", {"", 403}, "服务器没有接受这个请求（403）。"},
             Case{400, R"({"error":"feedback_email"})", {"feedback_email", 400}, "邮箱地址的格式不对。"},
             Case{502, R"({"error":"upstream"})", {"upstream", 502}, "服务器暂时出错，请稍后再试。"},
             Case{500, "oops", {"", 500}, "服务器暂时出错，请稍后再试。"},
             Case{404, R"({"error":"no_route"})", {"no_route", 404}, "服务器没有接受这个请求（no_route）。"},
             Case{201, R"({"error":5})", {"", 201}, "服务器没有接受这个请求（201）。"},
         }) {
        answer(c.status, c.body);
        auto result = feedback("hello");
        ASSERT_FALSE(result) << c.body;
        EXPECT_EQ(result.error(), c.error) << c.body;
        EXPECT_EQ(service_error_text(result.error()), c.text) << c.body;
    }
    answer(200, R"({"ticket":7})");
    // A ticket of the wrong type still counts as success with an empty ticket; "?" would appear
    // only if the call had failed.
    EXPECT_EQ(feedback("hello").value_or("?"), "");
}

TEST_F(ServiceClientTest, TransportFailuresReadAsOffline) {
    server_->set_handler([](const TestRequest&) {
        auto response = testing::reply(200, R"({"ticket":"late"})");
        response.delay = std::chrono::seconds(20);
        return response;
    });
    // The 20-second delay matters only for TimeOut; in the other modes the exchange fails before
    // the handler is reached.
    for (Transport how : {Transport::UnknownCa, Transport::WrongHostName, Transport::PlainHttp, Transport::TimeOut}) {
        break_transport(how);
        auto sent = feedback("hello");
        auto erased = testing::off_ui_thread([] { return forget_device("tidewell"); });
        ASSERT_FALSE(sent);
        ASSERT_FALSE(erased);
        EXPECT_EQ(sent.error(), (ServiceError{"", 0})) << static_cast<int>(how);
        EXPECT_EQ(erased.error(), (ServiceError{"", 0})) << static_cast<int>(how);
        EXPECT_EQ(service_error_text(sent.error()), "连不上服务器，请检查网络后再试。");
    }
    // Only the stalled exchanges reached the server.
    EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(ServiceClientTest, EraseSendsTheEnvelopeOneRequestAtATime) {
    server_->set_handler([](const TestRequest&) {
        auto response = testing::reply(200, "{}");
        response.delay = std::chrono::milliseconds(500);
        return response;
    });
    // The half-second answer keeps the first request open long enough for the second thread to
    // overlap it, so a peak of one shows that the client makes the calls wait for each other.
    auto both = testing::off_ui_thread([] {
        std::expected<void, ServiceError> first, second;
        std::thread a([&] { first = forget_device("tidewell"); });
        std::thread b([&] { second = forget_device("tidewell"); });
        a.join();
        b.join();
        return first.has_value() && second.has_value();
    });
    EXPECT_TRUE(both);
    EXPECT_EQ(server_->most_at_once(), 1);
    auto requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].path, "/api/app/forget");
    EXPECT_EQ(requests[0].body, envelope_text() + "}");

    answer(429, R"({"error":"rate_limited"})");
    auto refused = testing::off_ui_thread([] { return forget_device("tidewell"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (ServiceError{"rate_limited", 429}));
    EXPECT_EQ(erase_done_text(), "已删除这台电脑的使用统计、反馈联系方式和分享记录。");
}

// 428 and 499 sit right beside the transient values, so a range that is off by one fails here.
// Status 0 means that no usable answer came.
TEST(ServiceErrors, TransientFailures) {
    for (auto [status, transient] : {std::pair{0u, true}, {429u, true}, {500u, true}, {503u, true},
                                     {400u, false}, {404u, false}, {428u, false}, {499u, false}}) {
        EXPECT_EQ(is_transient_failure(ServiceError{"", status}), transient) << status;
    }
}

TEST(DeviceDescription, ModelNamesAreCleaned) {
    // Placeholder names are dropped only when they are the whole name. Other unwanted characters,
    // such as the trademark sign and the slash, are removed while "Ü" stays, and the 36-character
    // name is cut to 32.
    for (auto [raw, cleaned] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"To be filled by O.E.M.", ""},
             {"Default string", ""},
             {"System Product Name", ""},
             {"My System Product Name 2", "My System Product Name 2"},
             {"  Box\u2122 (v2), A+B_c-d  ", "Box (v2), A+B_c-d"},
             {"Überbook Pro 14/2024", "Überbook Pro 142024"},
             {std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
         }) {
        EXPECT_EQ(clean_model_name(raw), cleaned) << raw;
    }
}

TEST(DeviceDescription, RegionsAreTwoLetters) {
    // Two letters are not enough: "XX" and "zz" give no region, just like digits and empty text.
    for (auto [code, region] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"de", "DE"}, {"US", "US"}, {"XX", ""}, {"zz", ""}, {"419", ""}, {"", ""}, {"D1", ""}}) {
        EXPECT_EQ(region_from_code(code), region) << code;
    }
    EXPECT_EQ(device_key("kestrelvane-dev1").size(), 64u);
    EXPECT_NE(device_key("kestrelvane-dev1"), device_key("kestrelvane-dev2"));
}

}  // namespace
}  // namespace apps
