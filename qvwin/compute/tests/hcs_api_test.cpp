/*
 * Checks the parts around the compute service that need no service running: the JSON text helpers,
 * error display, text conversion, and the sorting of HRESULTs into virtualization problems. The
 * last group reads its registry through two callbacks, so an in-memory fake stands in for the
 * machine's state. Tables of cases print their document or code on failure.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "qvwin/compute/hcs_api.hpp"
#include "qvwin/compute/hcs_json_text.hpp"
#include "qvwin/compute/virtualization_problem.hpp"
#include "qvwin/base/wide_text.hpp"

namespace {

using qvwin::json_escape;
using qvwin::json_text_member;

TEST(JsonTextMember, FindsTheFirstStringValueAtAnyDepth) {
    struct Case {
        const char* document;
        const char* key;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {R"({"Id":"x","State":"Running"})", "State", "Running"},
        {R"({"State" :  "Stopped"})", "State", "Stopped"},
        {R"({"Id":"x"})", "State", std::nullopt},
        {R"({"State":3,"Inner":{"State":"Paused"}})", "State", "Paused"},
        {R"({"State":"Run\nning"})", "State", "Run\nning"},
        {R"({"State":"a\\b\"c\u0041"})", "State", "a\\b\"cu0041"},
        {R"({"State":"unterminated)", "State", std::nullopt},
        {R"({"State":"ends in \)", "State", std::nullopt},
        {R"({"State":"first","State":"second"})", "State", "first"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_text_member(c.document, c.key), c.expected) << c.document;
}

TEST(JsonEscape, EscapesControlCharactersQuotesAndBackslashes) {
    EXPECT_EQ(json_escape("a\tb\nc\rd"), "a\\tb\\nc\\rd");
    // The input has a backslash directly before a quote: each gets its own backslash, so the two
    // characters become four.
    EXPECT_EQ(json_escape("C:\\Program Files\\\"x\""), "C:\\\\Program Files\\\\\\\"x\\\"");
    EXPECT_EQ(json_escape("\x1b"), "\\u001b");
    EXPECT_EQ(json_escape("工作区 é"), "工作区 é");
    // Builds a document from escaped text and reads the original back, tying the two helpers
    // together.
    EXPECT_EQ(json_text_member("{\"k\":\"" + json_escape("x\ty\\z\"") + "\"}", "k"), "x\ty\\z\"");
}

TEST(HcsError, DisplaysTheHresultAsEightUpperCaseDigits) {
    EXPECT_EQ((qvwin::HcsError{"", static_cast<qvwin::Hresult>(0x80370114)}).display(), "HRESULT 0x80370114");
    // The code is written with a lower-case `a`, so this also shows that the output is upper case.
    EXPECT_EQ((qvwin::HcsError{"HcsGrantVmAccess(/x)", static_cast<qvwin::Hresult>(0x8007000a)}).display(),
              "HRESULT 0x8007000A HcsGrantVmAccess(/x)");
}

TEST(WideText, RoundTripsAndReplacesBrokenSequences) {
    std::u16string wide = qvwin::to_wide_text("C:\\工作 😀");
    EXPECT_EQ(qvwin::wide_text_to_owned(wide.c_str()), "C:\\工作 😀");
    // A byte that can't occur in UTF-8 becomes one U+FFFD.
    EXPECT_EQ(qvwin::to_wide_text("a\xff"), u"a\uFFFD");
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    // The unpaired surrogate becomes the three UTF-8 bytes of U+FFFD, and the `b` after it
    // survives. The literal is split because `b` is a hex digit and would otherwise be taken into
    // the `\xBD` escape.
    EXPECT_EQ(qvwin::wide_text_to_owned(lone), "a\xEF\xBF\xBD" "b");
    // The wait on an operation relies on this when no document was handed out.
    EXPECT_EQ(qvwin::wide_text_to_owned(nullptr), "");
}

// A registry holding only the given keys and values.
struct FakeRegistry {
    std::set<std::string> keys;
    // Looked up by key and value name together. A value here doesn't make its key exist for the
    // first callback, which looks in `keys` alone.
    std::map<std::pair<std::string, std::string>, std::string> values;

    qvwin::HklmReader reader() const {
        // Both callbacks keep a pointer to this object, so the registry must outlive the reader.
        return {[this](std::string_view key) { return keys.contains(std::string(key)); },
                [this](std::string_view key, std::string_view value) -> std::optional<std::string> {
                    auto found = values.find({std::string(key), std::string(value)});
                    if (found == values.end()) return std::nullopt;
                    return found->second;
                }};
    }
};

// The test marks a pending restart by the presence of this key; it has no value.
constexpr const char* reboot_pending_key =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired";

// Represents an installed compute service by its `ImagePath` value alone.
FakeRegistry with_compute_service() {
    FakeRegistry registry;
    registry.values[{"SYSTEM\\CurrentControlSet\\Services\\vmcompute", "ImagePath"}] = "vmcompute.exe";
    return registry;
}

// The same HRESULT gives different answers by registry state. 0x80370102 means the feature is off
// on a bare registry, a restart is due with the reboot key, and virtualization is off with the
// service present. 0x80370114 with the service present means a restart is due instead. Codes such
// as 0x80004005 give no problem at all.
TEST(VirtualizationProblem, ClassifiesByHresultRebootAndComputeService) {
    using enum qvwin::VirtualizationProblemCode;
    FakeRegistry bare;
    FakeRegistry reboot;
    reboot.keys.insert(reboot_pending_key);
    FakeRegistry service = with_compute_service();
    struct Case {
        std::uint32_t hresult;
        const FakeRegistry* registry;
        std::optional<qvwin::VirtualizationProblemCode> expected;
    };
    const Case cases[] = {
        {0x80370102, &bare, vmpOff},     {0x80370102, &reboot, vmpReboot}, {0x80370102, &service, virtOff},
        {0xC0370102, &service, virtOff}, {0x80370303, &bare, vmpOff},      {0x80370114, &bare, vmpOff},
        {0x80370114, &service, vmpReboot}, {0x80370114, &reboot, vmpReboot}, {0x80370108, &service, std::nullopt},
        {0x80004005, &bare, std::nullopt},
    };
    for (const Case& c : cases) {
        auto problem = qvwin::virtualization_problem(static_cast<qvwin::Hresult>(c.hresult), c.registry->reader());
        // An assertion, not an expectation: it stops the test before `*c.expected` could be read
        // while empty.
        ASSERT_EQ(problem.has_value(), c.expected.has_value()) << std::hex << c.hresult;
        if (problem) {
            EXPECT_EQ(problem->code, *c.expected) << std::hex << c.hresult;
        }
    }
    // Repeats a row of the table to check the code's name and the exact message as well.
    auto off = qvwin::virtualization_problem(static_cast<qvwin::Hresult>(0x80370114), bare.reader());
    EXPECT_EQ(qvwin::problem_code_name(off->code), "vmpOff");
    EXPECT_EQ(off->text,
              "需要开启 Windows 的“虚拟机平台”功能并重启一次电脑。可重新运行 Kestrelvane 安装程序自动开启，或在“启用或关闭 Windows 功能”中勾选“虚拟机平台”后重启电脑。");
}

TEST(VirtualizationProblem, RetriesOnlyKnownErrorsWithTheComputeServiceInstalled) {
    FakeRegistry bare;
    FakeRegistry service = with_compute_service();
    // Each code counts only when the service is installed. 0x80370108 is among them although the
    // classification above gives no problem for it, so the two functions answer separate
    // questions.
    for (std::uint32_t code : {0x80370108u, 0x80370114u, 0x8037011Eu, 0xC0370108u}) {
        EXPECT_TRUE(qvwin::is_virtualization_error(static_cast<qvwin::Hresult>(code), service.reader()));
        EXPECT_FALSE(qvwin::is_virtualization_error(static_cast<qvwin::Hresult>(code), bare.reader()));
    }
    // The reverse case: 0x80370102 is classified as a problem, yet is not in this group even with
    // the service installed.
    EXPECT_FALSE(qvwin::is_virtualization_error(static_cast<qvwin::Hresult>(0x80370102), service.reader()));
}

}  // namespace
