/*
 * Runs the HTTPS client against a local TLS server and checks what it sends, what it accepts and
 * how it words its failures. Each test gives the server an answer, makes the request off the UI
 * thread, then looks at the result and often at the requests the server recorded. A response with
 * any HTTP status is a success; errors are strings that name the failed stage and, for system
 * errors, end in a code.
 */
#include <gtest/gtest.h>

#include "apps/common/web/https_client.hpp"
#include "web_test_support.hpp"

namespace apps {
namespace {

using testing::TestRequest;
using testing::TestResponse;

class HttpsClientTest : public testing::WebTest {
protected:
    // Captures by value, so the work on the other thread has its own copies of the arguments.
    std::expected<HttpsResponse, std::string> get(std::string address, std::uint32_t timeout_ms = 10'000,
                                                  HttpHeaders headers = {}) {
        return testing::off_ui_thread([=] {
            return https_request("GET", address, std::nullopt, "application/json", headers, "agent/1", timeout_ms);
        });
    }
    // Gives the same response to every request, whatever its path.
    void answer(TestResponse response) {
        server_->set_handler([response](const TestRequest&) { return response; });
    }
};

TEST_F(HttpsClientTest, OnlyHttpsAddressesAreOpened) {
    // The prefix is matched literally: an upper-case scheme and a cut-off "https:/" are refused
    // just like plain http and the empty string.
    for (std::string address : {"http://localhost/", "HTTPS://localhost/", "https:/", ""}) {
        auto result = get(address);
        ASSERT_FALSE(result) << address;
        EXPECT_EQ(result.error(), "only https URLs");
    }
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpsClientTest, SendsMethodHeadersAndBodyAndGivesAnyStatus) {
    server_->set_handler([](const TestRequest& request) {
        // Echoes the path, so the body proves that the query string arrived, and that a 404 still
        // delivers its body.
        return testing::reply(404, "missing " + request.path);
    });
    auto posted = testing::off_ui_thread([&] {
        return https_request("POST", server_->base() + "/api/x?y=1", std::string_view("{\"a\":1}"),
                             "application/json", {{"X-Note", "a:b"}}, "Kestrelvane-test/1", 5'000);
    });
    ASSERT_TRUE(posted) << posted.error();
    EXPECT_EQ(posted->status, 404u);
    EXPECT_EQ(posted->body, "missing /api/x?y=1");

    // The base address has no trailing slash; the client must ask for "/" itself.
    auto bare = get(server_->base());
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->body, "missing /");

    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "{\"a\":1}");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("X-Note"), "a:b");
    EXPECT_EQ(requests[0].header("User-Agent"), "Kestrelvane-test/1");
    // The test server never sends an interim "100 Continue", so a client that asked for one would
    // have to wait for it.
    EXPECT_EQ(requests[0].header("Expect"), "");
    EXPECT_EQ(requests[1].method, "GET");
}

TEST_F(HttpsClientTest, HeaderWithForbiddenCharactersSendsNothing) {
    // A colon in the name, a line break in the value and one in the name. The second would
    // otherwise add a header line of its own to the request.
    for (HttpHeaders headers : {HttpHeaders{{"X:Y", "v"}}, HttpHeaders{{"X", "v\r\nInjected: 1"}},
                                HttpHeaders{{"X\n", "v"}}}) {
        auto result = get(server_->base() + "/", 5'000, headers);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "bad header");
    }
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpsClientTest, BodyIsBoundedAtOneMebibyte) {
    // The limit is inclusive: a body of exactly kHttpsBodyLimit bytes passes, and one byte more
    // fails.
    answer(testing::reply(200, std::string(kHttpsBodyLimit, 'a')));
    auto exact = get(server_->base() + "/");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->body.size(), kHttpsBodyLimit);

    // With a Content-Length the excess can be known from the head; without one it shows only by
    // counting the bytes as they arrive.
    for (bool until_close : {false, true}) {
        auto over_limit = testing::reply(200, std::string(kHttpsBodyLimit + 1, 'a'));
        over_limit.until_close = until_close;
        answer(over_limit);
        auto over = get(server_->base() + "/");
        ASSERT_FALSE(over) << "until_close " << until_close;
        EXPECT_EQ(over.error(), "response too large");
    }
}

TEST_F(HttpsClientTest, BodyThatIsNotUtf8IsRefused) {
    // The bytes 0xff and 0xfe never occur in UTF-8, so the whole response is refused although it
    // begins with plain text.
    answer(testing::reply(200, "ok \xff\xfe"));
    auto result = get(server_->base() + "/");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "response is not UTF-8");
}

TEST_F(HttpsClientTest, TimeOutAppliesToEachStage) {
    auto started = std::chrono::steady_clock::now();
    auto late = testing::reply(200, "late");
    // Far longer than the 400 ms timeout. The server sends nothing at all, so the failure belongs
    // to receiving the response.
    late.delay = std::chrono::seconds(20);
    answer(late);
    auto waiting = get(server_->base() + "/", 400);
    ASSERT_FALSE(waiting);
    EXPECT_TRUE(waiting.error().starts_with("receiving the response failed: ")) << waiting.error();
    EXPECT_TRUE(waiting.error().ends_with("(os error 12002)")) << waiting.error();

    // The head and the first 500 of 1000 bytes arrive before the stall, so the failure moves on to
    // reading the body.
    auto stalling = testing::reply(200, std::string(1000, 'b'));
    stalling.stall_in_body = std::chrono::seconds(20);
    answer(stalling);
    auto stalled = get(server_->base() + "/", 400);
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().starts_with("reading the response failed: ")) << stalled.error();
    EXPECT_TRUE(stalled.error().ends_with("(os error 12002)")) << stalled.error();
    // Less than either 20-second pause, which shows that the client gave up by itself in both
    // cases.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(HttpsClientTest, RefusesServersItCannotTrust) {
    answer(testing::reply(200, "secret"));
    // The certificate names "localhost" only.
    std::string by_address = "https://127.0.0.1:" + std::to_string(server_->port()) + "/";
    // Same server and same trusted authority as in the other tests; just the host name differs
    // from the certificate.
    auto wrong_name = get(by_address);
    ASSERT_FALSE(wrong_name);
    EXPECT_TRUE(wrong_name.error().starts_with("sending the request failed: ")) << wrong_name.error();
    EXPECT_TRUE(wrong_name.error().ends_with("(os error 12175)")) << wrong_name.error();

    // Without the test's authority only the system's are trusted.
    WebEndpoints system_store = test_endpoints();
    // Now the name is right and the issuer is unknown, so each case fails for a single reason.
    system_store.trusted_ca_file.clear();
    replace_web_endpoints_for_tests(system_store);
    auto unknown_ca = get(server_->base() + "/");
    ASSERT_FALSE(unknown_ca);
    EXPECT_TRUE(unknown_ca.error().ends_with("(os error 12175)")) << unknown_ca.error();
    // The server records a request only after a completed handshake, so an empty list means that
    // no request was delivered over either connection.
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpsClientTest, FollowsRedirectsOnlyToHttps) {
    std::string plain = "http://localhost:" + std::to_string(server_->port()) + "/plain";
    std::string secure = server_->base() + "/moved";
    server_->set_handler([&](const TestRequest& request) {
        TestResponse response = testing::reply(200, "here " + request.path);
        if (request.path == "/to-http") response = testing::reply(302, "");
        if (request.path == "/to-https") response = testing::reply(301, "");
        // Only the two redirect paths change the status, so /moved is answered with 200 and ends
        // the chain.
        if (response.status != 200) response.headers = {{"Location", request.path == "/to-http" ? plain : secure}};
        return response;
    });
    auto followed = get(server_->base() + "/to-https");
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(followed->body, "here /moved");

    auto refused = get(server_->base() + "/to-http");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("receiving the response failed: ")) << refused.error();
    EXPECT_TRUE(refused.error().ends_with("(os error 12156)")) << refused.error();
    for (const auto& request : server_->requests()) EXPECT_NE(request.path, "/plain");
}

TEST_F(HttpsClientTest, ClosedPortFailsToConnect) {
    std::uint16_t port = server_->port();
    // Destroying the server closes its listening socket; the port is read beforehand because it
    // can't be asked for afterwards.
    server_.reset();
    auto result = get("https://localhost:" + std::to_string(port) + "/", 2'000);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("sending the request failed: ")) << result.error();
    EXPECT_TRUE(result.error().ends_with("(os error 12029)")) << result.error();
}

}  // namespace
}  // namespace apps
