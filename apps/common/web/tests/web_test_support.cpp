/*
 * Prepares the surroundings the web tests run in. Environment variables are pointed into the
 * test's temporary host folder, a local HTTPS server is started, and the client's endpoints are
 * replaced with that server's. The order matters, because the endpoints are built from the running
 * server's address and certificate file. A test may later swap in a broken set, which is built
 * afresh from the working one, so two breaks do not add up. The signing key's public half is part
 * of the endpoints, so a manifest signed with it can pass the client's check.
 */
#include "web_test_support.hpp"

#include <openssl/evp.h>

#include "apps/common/desktop/app_log.hpp"
#include "qvproto/json_value.hpp"
#include "qvwin/registry/registry.hpp"

namespace apps::testing {

SigningKey::SigningKey() { key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); }

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string SigningKey::public_key_base64() const {
    std::vector<std::uint8_t> raw(32);
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw.data(), &length);
    return qvproto::base64_encode(raw);
}

std::string SigningKey::sign_base64(std::string_view message) const {
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest stays null because Ed25519 does its own hashing, and the whole message must go
    // through one EVP_DigestSign call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
    EVP_DigestSign(ctx, signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(ctx);
    return qvproto::base64_encode(signature);
}

std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

WebTest::WebTest() {
    ::setenv("LOCALAPPDATA", local_app_data().c_str(), 1);
    ::setenv("ProgramData", (host_.path() / "ProgramData").c_str(), 1);
    // Loopback never goes through a proxy the machine may name.
    ::setenv("NO_PROXY", "localhost,127.0.0.1", 1);
    ::setenv("no_proxy", "localhost,127.0.0.1", 1);
    server_ = std::make_unique<LocalHttpsServer>(host_.path());
    replace_web_endpoints_for_tests(test_endpoints());
}

WebTest::~WebTest() {
    // The endpoints are restored before the server they point at is destroyed.
    replace_web_endpoints_for_tests(std::nullopt);
    server_.reset();
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("ProgramData");
}

WebEndpoints WebTest::test_endpoints() const {
    // A base ending in localhost:8443 gives localhost:8443. The port must stay, since
    // update_url_allowed compares everything up to the first slash of the path.
    std::string host = server_->base().substr(std::string_view("https://").size());
    return WebEndpoints{
        .service_base = server_->base(),
        .update_base = server_->base() + "/downloads",
        .download_hosts = {host, "mirror.localhost"},
        .update_signing_key = signing_key_.public_key_base64(),
        .trusted_ca_file = server_->ca_file().string(),
        .timeout_cap_ms = 5'000,
    };
}

void WebTest::break_transport(Transport how) {
    WebEndpoints endpoints = test_endpoints();
    // update_base is built first because the next statement moves base away. The download hosts
    // keep the server's normal name.
    auto rebase = [&](std::string base) {
        endpoints.update_base = base + "/downloads";
        endpoints.service_base = std::move(base);
    };
    switch (how) {
        case Transport::UnknownCa: endpoints.trusted_ca_file.clear(); break;
        case Transport::WrongHostName: rebase("https://127.0.0.1:" + std::to_string(server_->port())); break;
        case Transport::PlainHttp: rebase("http://localhost:" + std::to_string(server_->port())); break;
        case Transport::TimeOut: endpoints.timeout_cap_ms = 300; break;
    }
    replace_web_endpoints_for_tests(endpoints);
}

std::filesystem::path WebTest::app_log_path() const {
    return *app_data_dir() / "app.log";
}

void WebTest::set_hklm_text(std::string_view key, std::string_view name, std::string_view text) {
    // A failed assertion leaves only this helper, so the calling test still runs its next line.
    ASSERT_TRUE(qvwin::write_hklm_text(key, name, text).has_value());
}

}  // namespace apps::testing
