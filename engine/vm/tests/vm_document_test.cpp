// The compute-system document as the engine writes it, its creation with the schema fall-back,
// and the finding of the guest images.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "engine/vm/guest_images.hpp"
#include "engine/vm/tests/vm_test_support.hpp"
#include "engine/vm/vm_document.hpp"

namespace {

namespace fs = std::filesystem;
using engine::HostShare;
using engine::VmSpec;

// Builds the members of the expected ServiceTable, one for each port. The port, in eight hex
// digits, is the first group of the service GUID: 4040 is 0xfc8 and gives
// 00000fc8-facb-11e6-bd58-64006a7986d3. Commas stand only between entries, since the caller
// supplies the surrounding braces.
std::string service_table() {
    std::string table;
    // The order counts as much as the ports: the document is compared as text, so the same entries
    // in another order would fail the test.
    for (unsigned port : {4040u, 10809u, 10810u, 10811u, 10812u, 10813u, 10814u, 10815u, 10816u,
                          10817u, 10818u, 10819u, 10820u, 10821u, 10822u, 10823u, 10824u}) {
        if (!table.empty()) table += ",";
        table += fmt::format(
            "\"{:08x}-facb-11e6-bd58-64006a7986d3\":{{\"BindSecurityDescriptor\":\"D:P(A;;FA;;;SY)("
            "A;;FA;;;BA)\","
            "\"ConnectSecurityDescriptor\":\"D:P(A;;FA;;;SY)(A;;FA;;;BA)\",\"AllowWildcardBinds\":"
            "true}}",
            port);
    }
    return table;
}

// Fills in what the document text depends on and leaves `api` unset. Tests that really create a
// system must set `api` and a fresh id themselves; the fixed id here lets the expected text spell
// it out.
VmSpec inputs_for(std::uint32_t processors, std::optional<HostShare> share) {
    VmSpec inputs;
    inputs.id = "0b9e0a3c-6f5e-4c1d-9a57-2f0d7a1e5b44";
    inputs.images = {"/opt/kv/guest/vmlinux", "/opt/kv/guest/initrd.cpio.gz"};
    inputs.console_pipe =
        "\\\\.\\pipe\\kestrelvane-engine-serial-0b9e0a3c-6f5e-4c1d-9a57-2f0d7a1e5b44";
    inputs.memory_mb = 1536;
    inputs.processors = processors;
    inputs.host_share = std::move(share);
    return inputs;
}

// Compares the whole document as one string, so the order of members and the absence of spaces are
// checked along with the values. A new member in the document needs the same change here.
TEST(VmDocument, IsWrittenExactlyForEachKindOfVm) {
    struct Case {
        const char* what;
        std::uint32_t processors;
        std::optional<HostShare> share;
        // Appended straight after "loglevel=4", so a tail that isn't empty must begin with a
        // space.
        std::string command_line_tail;
        // Placed inside "Devices" right after the HvSocket object, hence the leading comma; an
        // empty string leaves the Plan9 member out.
        std::string plan9;
    };
    // A share's read-only flag shows up twice: as ":ro" on the kernel command line and as
    // "Flags":1 in the Plan9 share. ReadOnlyFiles appears only when files are listed, and quotes
    // in their names are escaped.
    const Case cases[] = {
        {"drives' VM, one processor", 1, std::nullopt, "", ""},
        {"drives' VM, four processors", 4, std::nullopt, "", ""},
        {"rescue VM with a writable share", 2, HostShare{"/srv/results/r1", false},
         " kestrelvane.hostshare=564:workspace",
         R"(,"Plan9":{"Shares":[{"Name":"workspace","AccessName":"workspace","Path":"/srv/results/r1","Port":564,"Flags":0}]})"},
        {"share holding image sources", 2, HostShare{"/srv/results/r3", false, {"disk.img", "images/b \"2\".img"}},
         " kestrelvane.hostshare=564:workspace",
         R"(,"Plan9":{"Shares":[{"Name":"workspace","AccessName":"workspace","Path":"/srv/results/r3","Port":564,"Flags":0,"ReadOnlyFiles":["disk.img","images/b \"2\".img"]}]})"},
        {"read-only share", 3, HostShare{"/srv/results/r2", true},
         " kestrelvane.hostshare=564:workspace:ro",
         R"(,"Plan9":{"Shares":[{"Name":"workspace","AccessName":"workspace","Path":"/srv/results/r2","Port":564,"Flags":1}]})"},
    };
    for (const Case& c : cases) {
        // Both schema versions must give the same document except for the Minor number, because
        // the fall-back sends the same VM again under 2.0.
        for (std::uint32_t minor : {1u, 0u}) {
            // In this format string "{{" and "}}" are literal braces. Backslashes are escaped
            // twice, once for C++ and once for JSON, so eight in the source are four in the
            // document and two in the pipe name.
            const std::string expected = fmt::format(
                "{{\"Owner\":\"Kestrelvane Engine\",\"SchemaVersion\":{{\"Major\":2,\"Minor\":{}}},"
                "\"ShouldTerminateOnLastHandleClosed\":true,\"VirtualMachine\":{{\"StopOnReset\":"
                "true,"
                "\"Chipset\":{{\"LinuxKernelDirect\":{{\"KernelFilePath\":\"/opt/kv/guest/"
                "vmlinux\","
                "\"InitRdPath\":\"/opt/kv/guest/"
                "initrd.cpio.gz\",\"KernelCmdLine\":\"console=ttyS0,115200 "
                "rdinit=/init panic=-1 pci=off quiet "
                "loglevel=4{}\"}}}},\"ComputeTopology\":{{\"Memory\":{{"
                "\"SizeInMB\":1536,\"AllowOvercommit\":true}},\"Processor\":{{\"Count\":{}}}}},"
                "\"Devices\":{{"
                "\"ComPorts\":{{\"0\":{{\"NamedPipe\":\"\\\\\\\\.\\\\pipe\\\\kestrelvane-engine-"
                "serial-"
                "0b9e0a3c-6f5e-4c1d-9a57-2f0d7a1e5b44\"}}}},\"HvSocket\":{{\"HvSocketConfig\":{{"
                "\"DefaultBindSecurityDescriptor\":\"D:P(A;;FA;;;SY)(A;;FA;;;BA)\","
                "\"DefaultConnectSecurityDescriptor\":\"D:P(A;;FA;;;SY)(A;;FA;;;BA)\","
                "\"ServiceTable\":{{{}}}"
                "}}}}{}}}}}}}",
                minor, c.command_line_tail, c.processors, service_table(), c.plan9);
            EXPECT_EQ(engine::compute_system_document(inputs_for(c.processors, c.share), minor),
                      expected)
                << c.what << ", minor " << minor;
        }
    }
}

// Looks for fragments only, as the rest is covered by the exact comparison. The folder C:\Rescue
// "one" must come out as C:\\Rescue \"one\", or the document would not be valid JSON.
TEST(VmDocument, EscapesBackslashesAndQuotesInPaths) {
    VmSpec inputs = inputs_for(2, HostShare{"C:\\Rescue \"one\"", true});
    inputs.images.kernel = "C:\\Program Files\\Kestrelvane\\guest\\vmlinux";
    const std::string document = engine::compute_system_document(inputs, 1);
    EXPECT_NE(document.find(R"("KernelFilePath":"C:\\Program Files\\Kestrelvane\\guest\\vmlinux")"),
              std::string::npos)
        << document;
    EXPECT_NE(document.find(R"("Path":"C:\\Rescue \"one\"")"), std::string::npos) << document;
}

class VmDocumentCreation : public kvtest::HostRootTest {};

// The first attempt is refused and the second succeeds, so the call returns a system and still
// reports the one refusal.
TEST_F(VmDocumentCreation, FallsBackToSchemaTwoPointZero) {
    kvtest::ScopedEnv older_host("KESTRELVANE_HCS_TEST_HIGHEST_SCHEMA", "2.0");
    VmSpec inputs = inputs_for(2, std::nullopt);
    inputs.api = hcs();
    inputs.id = kvtest::new_vm_id();
    // The list must describe this call alone: if vm_document appended to it, the size check below
    // would find two entries.
    std::vector<std::string> errors{"left from an earlier call"};
    auto created = engine::vm_document(inputs, errors);
    ASSERT_TRUE(created);
    // The caller owns the returned handle. Closing it before the remaining checks keeps it from
    // leaking when one of them fails.
    hcs()->HcsCloseComputeSystem(*created);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 tests for a prefix, so the message may go on with any text after the
    // code.
    EXPECT_EQ(errors[0].rfind("schema 2.1: HRESULT 0x8037010D ", 0), 0u) << errors[0];
}

// With both attempts refused, the error carries the HRESULT while `errors` holds one line per
// attempt, in the order tried: 2.1, then 2.0.
TEST_F(VmDocumentCreation, ReportsBothAttemptsWhenBothAreRefused) {
    kvtest::ScopedEnv refused("KESTRELVANE_HCS_TEST_CREATE_HRESULT", "0x80004005");
    VmSpec inputs = inputs_for(2, std::nullopt);
    inputs.api = hcs();
    inputs.id = kvtest::new_vm_id();
    std::vector<std::string> errors;
    auto created = engine::vm_document(inputs, errors);
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().hresult_known);
    EXPECT_EQ(static_cast<std::uint32_t>(created.error().hresult), 0x80004005u);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("schema 2.1: HRESULT 0x80004005", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1].rfind("schema 2.0: HRESULT 0x80004005", 0), 0u) << errors[1];
}

class GuestImagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kv-guest-images-XXXXXX";
        // mkdtemp replaces the X's in place, which is why the pattern is a writable array and not
        // a pointer to a literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "guest");
    }
    void TearDown() override { fs::remove_all(root_); }
    void touch(const fs::path& path) { std::ofstream(path) << "x"; }
    fs::path root_;
};

TEST_F(GuestImagesTest, FindsTheFirstKernelNameAndTheRamDisk) {
    struct Case {
        std::vector<std::string> files;
        std::string kernel;  // empty: not found
    };
    // A kernel without the RAM disk, or the reverse, counts as nothing found. The last two cases
    // fix the preference: vmlinux before bzImage, bzImage before Image.
    const Case cases[] = {
        {{}, ""},
        {{"vmlinux"}, ""},
        {{"initrd.cpio.gz"}, ""},
        {{"Image", "initrd.cpio.gz"}, "Image"},
        {{"bzImage", "Image", "initrd.cpio.gz"}, "bzImage"},
        {{"vmlinux", "bzImage", "initrd.cpio.gz"}, "vmlinux"},
    };
    for (const Case& c : cases) {
        fs::path folder = root_ / "case";
        // Each case needs an empty folder: the vmlinux left by the second case would otherwise
        // complete the third, which expects a failure.
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& name : c.files) touch(folder / name);
        kvtest::ScopedEnv dir("KESTRELVANE_ENGINE_GUEST_DIR", folder.string());
        // The folder passed here does not exist, so a result can only come from the environment
        // variable.
        auto found = engine::find_guest_images(root_ / "unused");
        if (c.kernel.empty()) {
            ASSERT_FALSE(found) << c.files.size();
            EXPECT_EQ(found.error(),
                      "no guest images in " + folder.string() + " (vmlinux and initrd.cpio.gz)");
        } else {
            ASSERT_TRUE(found) << found.error();
            EXPECT_EQ(found->kernel, folder / c.kernel);
            EXPECT_EQ(found->initrd, folder / "initrd.cpio.gz");
        }
    }
}

// With the variable unset, the images are looked for in the "guest" folder under the path passed
// in.
TEST_F(GuestImagesTest, WithoutTheVariableLooksBesideTheExecutable) {
    kvtest::ScopedEnv unset("KESTRELVANE_ENGINE_GUEST_DIR", std::nullopt);
    fs::create_directories(root_ / "guest" / "vmlinux");  // any kind of item counts
    touch(root_ / "guest" / "initrd.cpio.gz");
    auto found = engine::find_guest_images(root_);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->kernel, root_ / "guest" / "vmlinux");
}

}  // namespace
