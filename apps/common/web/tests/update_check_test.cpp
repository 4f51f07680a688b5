/*
 * Serves signed update manifests from a local HTTPS server and checks which ones become an offer,
 * which are refused and what the user and the log are told. A manifest passes through the
 * signature, the address and identity rules, the version comparison and the system requirement.
 * The automatic check adds the once-a-day limit, the put-off version and the rollout share, with
 * its state kept in registry values prefixed by the product name. Tests alter one field of a valid
 * manifest, serve it, run a check away from the UI thread, and compare the result, the requests
 * and the end of the log.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "apps/common/web/machine_identity.hpp"
#include "apps/common/web/product_info.hpp"
#include "apps/common/web/telemetry.hpp"
#include "apps/common/web/telemetry_spool.hpp"
#include "apps/common/web/update_check.hpp"
#include "apps/common/web/update_manifest.hpp"
#include "apps/common/desktop/desktop_registry.hpp"
#include "apps/common/desktop/settings.hpp"
#include "web_test_support.hpp"

namespace apps {
namespace {

using qvproto::JsonValue;
using testing::TestRequest;

// One text for each kind of refused manifest; the actual reason goes to the log only.
constexpr std::string_view kInvalid = "更新信息无效，请稍后再试。";

// The defaults describe a valid update just above the running 27.1.49.7333. Optional and empty
// text fields from rollout to update are left out of the JSON, so the checker's own defaults are
// tested too.
struct Manifest {
    std::string edition = "tidewell";
    std::string channel = "release";
    std::string full_version = "27.1.50";
    std::string url;  // filled with the test server's download address
    std::string file_name;
    std::string sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    std::optional<double> rollout;
    std::string min_supported;
    std::string minimum_system;
    std::optional<bool> update;
    // Carries markup and an ampersand to show that the notes arrive in the offer unchanged.
    std::string notes = "<b>Faster</b> scans & fixes";
};

class UpdateCheckTest : public testing::WebTest {
protected:
    // Build 19045 is the system that the minimum_system rule is measured against. The server has
    // to exist before make(), which takes the download address from it.
    UpdateCheckTest() {
        set_hklm_text("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber", "19045");
        serve(make());
    }

    Manifest make() const {
        Manifest m;
        m.file_name = "Kestrelvane-27.1.50.exe";
        m.url = server_->base() + "/files/" + m.file_name;
        return m;
    }
    // The signature covers five fields joined by bars, with the digest in lower case:
    // "tidewell|release|27.1.50|9f86…|Kestrelvane-27.1.50.exe". The order and the lower-casing
    // must match what the checker rebuilds from the manifest. The cast to unsigned char is needed
    // because tolower is undefined for negative values.
    std::string signed_text(const Manifest& m) const {
        std::string lower = m.sha256;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        return fmt::format("{}|{}|{}|{}|{}", m.edition, m.channel, m.full_version, lower, m.file_name);
    }
    // The manifest's JSON text, signed by `key` over `signed_as` (the manifest itself by default).
    std::string json_of(const Manifest& m, const testing::SigningKey* key = nullptr,
                        const Manifest* signed_as = nullptr) const {
        JsonValue o = JsonValue::object();
        put_member(o, "edition", m.edition);
        put_member(o, "channel", m.channel);
        put_member(o, "full_version", m.full_version);
        put_member(o, "url", m.url);
        put_member(o, "file_name", m.file_name);
        put_member(o, "sha256", m.sha256);
        // Passing another signed_as gives a manifest whose content no longer matches its
        // signature; passing another key gives a well-formed signature from the wrong signer.
        put_member(o, "sig", (key ? key : &signing_key_)->sign_base64(signed_text(signed_as ? *signed_as : m)));
        if (m.rollout) put_member(o, "rollout", JsonValue(*m.rollout));
        if (!m.min_supported.empty()) put_member(o, "min_supported", m.min_supported);
        if (!m.minimum_system.empty()) put_member(o, "minimum_system", m.minimum_system);
        if (m.update) put_member(o, "update", *m.update);
        put_member(o, "notes", m.notes);
        return qvproto::write_json(o);
    }
    void serve(const Manifest& m) { serve_text(json_of(m)); }
    // Any path other than a latest.json gets 404, whatever status the test asked for.
    void serve_text(std::string text, std::uint32_t status = 200) {
        server_->set_handler([=](const TestRequest& request) {
            if (request.path.ends_with("/latest.json")) return testing::reply(status, text);
            return testing::reply(404, "");
        });
    }
    // Three outcomes: an error text, success without an offer, and success with an offer. The
    // tests keep the last two apart with has_value().
    std::expected<std::optional<UpdateOffer>, std::string> check(bool beta = false) {
        return testing::off_ui_thread([=] { return check_for_update("tidewell", beta); });
    }
    // Returns only an offer or nothing; a failed automatic check shows up in the log alone.
    std::optional<UpdateOffer> automatic() {
        return testing::off_ui_thread([] { return run_automatic_update_check("tidewell"); });
    }
    std::string log() const { return testing::read_text_file(app_log_path()); }
    // The failure text, or a marker when the check did not fail.
    std::string failure(bool beta = false) {
        auto result = check(beta);
        return result ? std::string("(no failure)") : result.error();
    }
    // Empty when the value does not exist, which differs from a stored empty text.
    std::optional<std::string> update_value(std::string_view suffix) const {
        return reg_get_string(kUpdatesKey, "tidewell" + std::string(suffix));
    }
};

TEST_F(UpdateCheckTest, SignedManifestOffersTheUpdate) {
    auto result = check();
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->has_value());
    const UpdateOffer& offer = **result;
    EXPECT_EQ(offer.full_version, "27.1.50");
    EXPECT_EQ(offer.url, make().url);
    EXPECT_EQ(offer.notes, "<b>Faster</b> scans & fixes");
    // The manifest names no rollout and no min_supported, which reads as everyone and not
    // required.
    EXPECT_EQ(offer.rollout, 100u);
    EXPECT_FALSE(offer.required);

    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/downloads/release/tidewell/latest.json");
    EXPECT_EQ(requests[0].header("User-Agent"), "Kestrelvane-tidewell/27.1.49.7333");

    // The beta channel asks for its own manifest, which must say it is the beta's.
    Manifest beta = make();
    beta.channel = "beta";
    serve(beta);
    // value_or(std::nullopt) folds a failed check into "no offer", so this passes only if there is
    // an offer.
    EXPECT_TRUE(check(true).value_or(std::nullopt).has_value());
    EXPECT_EQ(server_->requests().back().path, "/downloads/beta/tidewell/latest.json");
}

TEST_F(UpdateCheckTest, SignatureFormsThatVerify) {
    Manifest upper = make();
    // The manifest shows the digest in capitals while the signature was made over the lower-case
    // form, so verification has to lower-case it first.
    upper.sha256 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
    serve(upper);
    EXPECT_TRUE(check().value_or(std::nullopt).has_value());

    // URL-safe letters without padding.
    std::string text = json_of(make());
    std::string sig = signing_key_.sign_base64(signed_text(make()));
    std::string url_safe = sig;
    std::replace(url_safe.begin(), url_safe.end(), '+', '-');
    std::replace(url_safe.begin(), url_safe.end(), '/', '_');
    while (url_safe.back() == '=') url_safe.pop_back();
    // Relies on signing the same text twice giving the same signature and on the JSON writer
    // leaving "/" unescaped; otherwise find() returns npos and replace() throws.
    text.replace(text.find(sig), sig.size(), url_safe);
    serve_text(text);
    EXPECT_TRUE(check().value_or(std::nullopt).has_value());
}

TEST_F(UpdateCheckTest, ManifestsThatFailAnyCheckAreRefusedWhole) {
    testing::SigningKey other_key;
    struct Case {
        std::string what;
        std::string text;
        std::string reason;
    };
    // Builds a valid manifest with a single change. json_of then signs the changed version, so the
    // refusal comes from the rule under test and not from the signature.
    auto with = [&](auto change) {
        Manifest m = make();
        change(m);
        return m;
    };
    Manifest original = make();
    std::string host = server_->base();
    // Address and version failures share one log line that quotes both values, so the expected
    // text is built from the manifest itself.
    auto url_reason = [](const Manifest& m) { return fmt::format("version \"{}\", url \"{}\"", m.full_version, m.url); };
    Manifest other_host = with([](Manifest& m) { m.url = "https://evil.example/files/" + m.file_name; });
    // Cutting five characters removes "https" and leaves "://…", so only the scheme differs.
    Manifest plain = with([&](Manifest& m) { m.url = "http" + m.url.substr(5); });
    // The file name changes along with the address here and in the next two, so that the two still
    // agree and the unwanted character or the dots alone cause the refusal.
    Manifest spaced = with([&](Manifest& m) { m.url = host + "/files/a b.exe"; m.file_name = "a b.exe"; });
    Manifest piped = with([&](Manifest& m) { m.url = host + "/files/a|b.exe"; m.file_name = "a|b.exe"; });
    Manifest dotted = with([&](Manifest& m) { m.url = host + "/files/../x.exe"; m.file_name = "x.exe"; });
    Manifest no_version = with([](Manifest& m) { m.full_version.clear(); });
    const std::string other = "not this product's or channel's, or another file";
    for (const Case& c : {
             Case{"other key", json_of(original, &other_key), "bad signature"},
             Case{"tampered version", json_of(with([](Manifest& m) { m.full_version = "27.9"; }), nullptr, &original),
                  "bad signature"},
             Case{"tampered digest", json_of(with([](Manifest& m) { m.sha256[0] = '0'; }), nullptr, &original),
                  "bad signature"},
             Case{"garbage signature", [&] {
                      std::string t = json_of(original);
                      // Seven is the length of "sig":" with its quotes and colon, so the four
                      // letters overwrite the start of the signature itself and its length stays
                      // the same.
                      std::size_t at = t.find("\"sig\":\"") + 7;
                      t.replace(at, 4, "AAAA");
                      return t;
                  }(), "bad signature"},
             Case{"other host", json_of(other_host), url_reason(other_host)},
             Case{"http", json_of(plain), url_reason(plain)},
             Case{"space", json_of(spaced), url_reason(spaced)},
             Case{"bar", json_of(piped), url_reason(piped)},
             Case{"dots", json_of(dotted), url_reason(dotted)},
             Case{"no version", json_of(no_version), url_reason(no_version)},
             Case{"edition", json_of(with([](Manifest& m) { m.edition = "other"; })), other},
             Case{"channel", json_of(with([](Manifest& m) { m.channel = "beta"; })), other},
             Case{"file name", json_of(with([](Manifest& m) { m.file_name = "Other.exe"; })), other},
         }) {
        serve_text(c.text);
        auto result = check();
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), kInvalid) << c.what;
        // Checks only the end of the log, because it grows with each case.
        EXPECT_TRUE(log().ends_with("update check: latest.json refused: " + c.reason + "\n")) << c.what << "\n"
                                                                                               << log();
    }
}

TEST_F(UpdateCheckTest, OnlyNewerVersionsAreOffered) {
    // Versions compare part by part as numbers. "27.1.49" lacks the build part and counts as older
    // than the running 27.1.49.7333, while a fifth part makes "27.1.49.7333.1" newer, and "28"
    // beats it on the first part.
    for (auto [version, offered] : std::initializer_list<std::pair<std::string_view, bool>>{
             {"27.1.49.7333", false}, {"27.1.49", false}, {"26.9", false},
             {"27.1.49.7333.1", true}, {"27.1.50", true}, {"28", true}}) {
        Manifest m = make();
        m.full_version = version;
        serve(m);
        auto result = check();
        ASSERT_TRUE(result) << version << ": " << result.error();
        EXPECT_EQ(result->has_value(), offered) << version;
    }
    Manifest no_update = make();
    no_update.update = false;
    serve(no_update);
    // The fallback is an offer, the reverse of the other tests, so a failed check cannot pass for
    // "no update". The version 27.1.50 is newer, so only the update flag holds it back.
    EXPECT_FALSE(check().value_or(UpdateOffer{}).has_value());
}

TEST_F(UpdateCheckTest, FailedChecksGiveTheirTexts) {
    serve_text("", 404);
    // A 404 means that the channel has no release yet, so the text names the channel. Other bad
    // answers share one text, and the log tells them apart.
    EXPECT_EQ(failure(true), "还没有发布公测版。");
    EXPECT_EQ(failure(false), "还没有发布正式版。");
    serve_text("oops", 500);
    EXPECT_EQ(failure(), "检查更新失败，请稍后再试。");
    EXPECT_TRUE(log().ends_with("update check: HTTP 500\n"));
    serve_text("<html>");
    EXPECT_EQ(failure(), "检查更新失败，请稍后再试。");
    EXPECT_TRUE(log().ends_with("update check: latest.json is not JSON\n"));

    auto stalled = testing::reply(200, json_of(make()));
    // Longer than the client waits in the TimeOut mode; the other modes fail before an answer is
    // served.
    stalled.delay = std::chrono::seconds(20);
    server_->set_handler([=](const TestRequest&) { return stalled; });
    for (Transport how : {Transport::UnknownCa, Transport::WrongHostName, Transport::PlainHttp, Transport::TimeOut}) {
        break_transport(how);
        EXPECT_EQ(failure(), "连不上更新服务器，请检查网络后再试。") << static_cast<int>(how);
    }
}

TEST_F(UpdateCheckTest, SystemRollOutAndRequiredRules) {
    Manifest newer_system = make();
    // 10.0.22000 is above the fixture's build 19045, so the check fails with a text naming both
    // versions. With build 22631 the same manifest is offered.
    newer_system.minimum_system = "10.0.22000";
    serve(newer_system);
    EXPECT_EQ(failure(),
              "新版本 27.1.50 需要 Windows 10.0.22000 或更高版本，这台电脑的系统太旧，不能更新。");
    set_hklm_text("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber", "22631");
    EXPECT_TRUE(check().value_or(std::nullopt).has_value());

    // The share is limited to 0 to 100 and its fraction cut off: 250 gives 100, -5 gives 0 and
    // 33.9 gives 33. A check the user asks for still offers at 0, since only the automatic one
    // applies the rollout.
    for (auto [rollout, percent] : std::initializer_list<std::pair<double, std::uint32_t>>{
             {250, 100}, {-5, 0}, {33.9, 33}, {0, 0}}) {
        Manifest m = make();
        m.rollout = rollout;
        serve(m);
        auto offer = check().value_or(std::nullopt);
        ASSERT_TRUE(offer.has_value());
        EXPECT_EQ(offer->rollout, percent) << rollout;
    }
    Manifest required = make();
    // The update is required when the running version is below min_supported: 27.1.49.7333 is
    // below 27.1.50, but not below itself in the second half.
    required.min_supported = "27.1.50";
    serve(required);
    EXPECT_TRUE(check().value_or(std::nullopt).value_or(UpdateOffer{}).required);
    required.min_supported = "27.1.49.7333";
    serve(required);
    EXPECT_FALSE(check().value_or(std::nullopt).value_or(UpdateOffer{}).required);
}

TEST_F(UpdateCheckTest, AutomaticCheckOncePerDayUnlessARequiredUpdateWaits) {
    std::string today = std::to_string(local_day_number());
    auto offer = automatic();
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->full_version, "27.1.50");
    EXPECT_TRUE(log().ends_with("update 27.1.50 offered\n"));
    EXPECT_EQ(update_value(".checked"), today);
    // An offer that is not required leaves an empty value here, not a missing one.
    EXPECT_EQ(update_value(".required"), "");

    // A leading plus sign still reads as today's number, so both spellings stop the check before a
    // request is made.
    for (std::string checked : {today, "+" + today}) {
        reg_set_string(kUpdatesKey, "tidewell.checked", checked);
        EXPECT_FALSE(automatic());
        EXPECT_EQ(server_->requests().size(), 1u) << checked;
    }
    // Anything but a plain signed number is no check at all.
    reg_set_string(kUpdatesKey, "tidewell.checked", "+-" + today);
    EXPECT_TRUE(automatic());
    EXPECT_EQ(server_->requests().size(), 2u);

    // Switched off, or failing: nothing is asked or written.
    reg_set_string(kUpdatesKey, "tidewell.checked", "+0");
    reg_set_dword(kSettingsKey, "CheckUpdates", 0);
    EXPECT_FALSE(automatic());
    EXPECT_EQ(server_->requests().size(), 2u);
    // A non-zero value other than 1 still counts as switched on.
    reg_set_dword(kSettingsKey, "CheckUpdates", 5);
    serve_text("", 503);
    EXPECT_FALSE(automatic());
    EXPECT_TRUE(log().ends_with("automatic update check: 检查更新失败，请稍后再试。\n"));
    // The failed check leaves the stored day alone, so the next attempt is not held back until
    // tomorrow.
    EXPECT_EQ(update_value(".checked"), "+0");

    Manifest required = make();
    required.min_supported = "27.1.50";
    // A rollout of 0 would hide an ordinary version; a required one is offered regardless.
    required.rollout = 0;
    serve(required);
    offer = automatic();
    ASSERT_TRUE(offer);
    EXPECT_TRUE(offer->required);
    EXPECT_TRUE(log().ends_with("update 27.1.50 offered (required)\n"));
    EXPECT_EQ(update_value(".required"), "27.1.50");

    // Checked today and switched off, yet the pending required update is asked for again.
    reg_set_dword(kSettingsKey, "CheckUpdates", 0);
    postpone_update("tidewell", "27.1.50");
    std::size_t before = server_->requests().size();
    EXPECT_TRUE(automatic());
    EXPECT_EQ(server_->requests().size(), before + 1);
}

TEST_F(UpdateCheckTest, PutOffHidesThatVersionForTheRestOfTheDay) {
    std::int64_t today = local_day_number();
    postpone_update("tidewell", "27.1.50");
    EXPECT_EQ(update_value(".later"), fmt::format("27.1.50@{}", today));
    // The check itself still runs, as the one request shows; only the offer is held back.
    EXPECT_FALSE(automatic());
    EXPECT_EQ(server_->requests().size(), 1u);

    // Sets the last check back to day 0, as otherwise the once-a-day limit would end the next
    // automatic check before the rule under test is reached.
    auto next_check = [&] { reg_set_string(kUpdatesKey, "tidewell.checked", "0"); };
    next_check();
    reg_set_string(kUpdatesKey, "tidewell.later", fmt::format("27.1.50@{}", today - 1));
    EXPECT_TRUE(automatic());

    // Putting one version off does not hide a newer one.
    next_check();
    postpone_update("tidewell", "27.1.50");
    Manifest newer = make();
    // Only the version changes. The file name still says 27.1.50, which is accepted because it has
    // to match the address, not the version.
    newer.full_version = "27.1.51";
    serve(newer);
    EXPECT_TRUE(automatic());

    // Outside the rollout an unrequired version is not shown.
    next_check();
    // The put-off entry names 27.1.50, so nothing but the rollout of 0 hides 27.1.51.
    newer.rollout = 0;
    serve(newer);
    EXPECT_FALSE(automatic());
}

TEST(UpdateManifest, RolloutIsStablePerDeviceAndVersion) {
    std::string device = device_key(kDeviceLabel);
    EXPECT_FALSE(in_rollout(device, "27.1.50", 0));
    EXPECT_TRUE(in_rollout(device, "27.1.50", 100));
    int inside = 0;
    // The same device takes part in some versions and not in others. At 50 percent about 100 of
    // 200 are expected, and the bounds of 60 and 140 are wide enough for an uneven but fair
    // spread.
    for (int i = 0; i < 200; ++i) inside += in_rollout(device, fmt::format("27.1.{}", i), 50) ? 1 : 0;
    EXPECT_GT(inside, 60);
    EXPECT_LT(inside, 140);
    EXPECT_EQ(in_rollout(device, "27.1.7", 50), in_rollout(device, "27.1.7", 50));
    // The stored text is "version@day", and it hides an offer only when both the version and
    // today's day match.
    EXPECT_FALSE(offer_not_postponed("1.2", "1.2@7", 7));
    EXPECT_TRUE(offer_not_postponed("1.2", "1.2@6", 7));
    EXPECT_TRUE(offer_not_postponed("1.3", "1.2@7", 7));
    EXPECT_TRUE(offer_not_postponed("1.2", std::nullopt, 7));
}

TEST_F(UpdateCheckTest, DownloadOpensOnlyAllowedAddresses) {
    set_telemetry_context("tidewell");
    // Telemetry is switched on so that the empty spool at the end means something: a refused
    // download records no event.
    reg_set_dword(kSettingsKey, "Telemetry", 1);
    std::string host = server_->base().substr(8);
    // Scheme and host are compared without regard to case. An address without a file, a host that
    // merely begins with the allowed one, blanks beyond ASCII (U+3000, U+0085), a backslash and a
    // backtick are refused.
    for (auto [address, allowed] : std::initializer_list<std::pair<std::string, bool>>{
             {"HTTPS://" + host + "/files/a.exe", true},
             {"https://MIRROR.localhost/a.exe", true},
             {"https://" + host + "/", false},
             {"https://" + host + ".evil.example/a.exe", false},
             {"https://" + host + "/a\u3000b.exe", false},
             {"https://" + host + "/a\u0085b.exe", false},
             {"https://" + host + "/a\\b.exe", false},
             {"https://" + host + "/a`b.exe", false},
         }) {
        EXPECT_EQ(update_url_allowed(address), allowed) << address;
    }
    // The host and the path are acceptable, so the plain http scheme alone causes the refusal, and
    // the log quotes the address.
    start_update_download("27.1.50", "http://" + host + "/files/a.exe");
    EXPECT_TRUE(log().ends_with(fmt::format("update download refused: \"http://{}/files/a.exe\"\n", host)));
    std::lock_guard lock(spool_lock());
    auto spool = open_spool();
    ASSERT_TRUE(spool);
    EXPECT_TRUE(spool->events.empty());
}

}  // namespace
}  // namespace apps
