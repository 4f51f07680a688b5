// unlockVolume against a LUKS2 image made by the real cryptsetup, with a fake `cryptsetup open`
// (this kernel has no device-mapper), and diagnose with the real and fake storage tools.
#include <cerrno>
#include <gtest/gtest.h>

#include <string>

#include "agent_harness.hpp"
#include "mount_fixtures.hpp"
#include "qvproto/guest_frame.hpp"
#include "storage_fixtures.hpp"

namespace vellumd::testing {
namespace {

constexpr auto kUnlock = static_cast<std::uint16_t>(qvproto::GuestOp::unlockVolume);
constexpr auto kDiagnose = static_cast<std::uint16_t>(qvproto::GuestOp::diagnose);
constexpr const char* kPassphrase = "correct horse";
// Both constants stand for the same 13 bytes: the plain form goes to luksFormat and good-key,
// while requests carry this form because the agent takes a key only as base64.
constexpr const char* kPassphraseBase64 = "Y21cfqLehZWuw3IhVJ==";

using Pairs = std::vector<std::pair<std::string, std::string>>;

// `open` checks the key from standard input and maps the volume onto its own device;
// bitlkDump and a BitLocker TYPE come from answer files; everything else is the real tool.
std::vector<std::pair<std::string, std::string>> crypt_fakes() {
    auto tools = storage_fakes();
    // storage_fakes may bring its own cryptsetup entry; dropping it first leaves one script under
    // that name, the one added next.
    std::erase_if(tools, [](const auto& tool) { return tool.first == "cryptsetup"; });
    // The script takes the device and the mapping name as the last two arguments, so it depends on
    // the agent ending its command with them: `open --readonly --type luks --key-file=- -- DEV
    // NAME` has 8 arguments, the device is number 7 and the name number 8. A branch that doesn't
    // exit falls through to the real tool, which is how luksUUID behaves until uuid-answer exists.
    // Exit codes 2 and 4 are cryptsetup's own for a bad passphrase and a wrong device.
    tools.push_back({"cryptsetup",
                     "here=$(dirname $0)\n"
                     "case \"$1\" in\n"
                     "open)\n"
                     "  key=$(cat)\n"
                     "  [ \"$key\" = \"$(cat $here/good-key)\" ] || { echo 'No key available with this passphrase.'; exit 2; }\n"
                     "  for a in \"$@\"; do [ \"$a\" = --readonly ] && ro=1; done\n"
                     "  eval dev=\\${$(($# - 1))}; eval name=\\${$#}\n"
                     "  [ -n \"$ro\" ] && blockdev --setro $dev\n"
                     "  mkdir -p /dev/mapper && ln -s $dev /dev/mapper/$name; exit 0 ;;\n"
                     "close) eval name=\\${$#}\n"
                     "  rm /dev/mapper/$name 2>/dev/null && exit 0; echo \"Device $name is not active.\"; exit 4 ;;\n"
                     "luksUUID) [ -f $here/uuid-answer ] && { cat $here/uuid-answer; exit 0; } ;;\n"
                     "bitlkDump) cat $here/bitlk-answer; exit 0 ;;\n"
                     "esac\n"
                     "exec /usr/sbin/cryptsetup \"$@\""});
    // The seventh argument is the device because the agent runs `blkid -p -o value -s TYPE --
    // DEV`; another option there would make this fake miss its device and hand over to the real
    // blkid.
    tools.push_back({"blkid", "[ -f $(dirname $0)/bitlk-device ] && [ \"$7\" = \"$(cat $(dirname $0)/bitlk-device)\" ] && "
                              "{ echo BitLocker; exit 0; }\nexec /sbin/blkid \"$@\""});
    return tools;
}

TEST(UnlockVolume, LuksPassphrasesNamesAndBitLockerProtectors) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::string dir = make_temp_dir("unlock");
    std::string fakes = make_fake_bin(crypt_fakes());
    // The script reads both this file and its standard input through $(...), which strips trailing
    // newlines, so a newline at the end of either makes no difference.
    write_file(fakes + "/good-key", kPassphrase);
    std::string luks = dir + "/luks.img";
    // printf adds no newline, which would otherwise become part of the key read from `-`. The low
    // iteration count keeps formatting quick.
    ASSERT_EQ(run_shell("truncate -s 32M '" + luks + "' '" + dir + "/blank.img' && printf '" + kPassphrase +
                        "' | cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 '" + luks +
                        "' - >/dev/null 2>&1"),
              0);
    ASSERT_EQ(run_shell("cryptsetup luksUUID '" + luks + "' > '" + dir + "/uuid'"), 0);
    std::string uuid = read_file(dir + "/uuid");
    // Drops the newline that ends the luksUUID output, so the value can be compared with the reply
    // and built into the mapper path.
    uuid.pop_back();
    // Taken before the agent sees the image and compared after the inner block, so a single byte
    // changed by inspecting or unlocking fails the test.
    std::string hash = sha256_of(luks);
    {
        // Locals are destroyed in reverse order, so the client and the agent go before the loop
        // devices they use, and all of them before the image is hashed again.
        TestLoop loop(luks);
        TestLoop blank(dir + "/blank.img");
        ASSERT_TRUE(loop.ok() && blank.ok());
        AgentProcess agent(agent_with(fakes, {loop.path(), blank.path()}));
        GuestClient c = agent.connect();

        auto inspect = c.call(kUnlock, {{"action", "inspect"}, {"device", loop.path()}}).form();
        EXPECT_EQ(inspect["type"], "luks");
        EXPECT_EQ(inspect["is_luks"], "1");
        EXPECT_EQ(inspect["uuid"], uuid);
        EXPECT_EQ(inspect["version"], "2");

        // The key is well-formed base64 but doesn't match good-key, so decoding succeeds and the
        // tool itself refuses with exit code 2, which must arrive as EACCES with the tool's own
        // line after the prefix.
        Reply wrong = c.call(kUnlock, {{"device", loop.path()}, {"key", "d3Jvbmc="}});
        EXPECT_EQ(wrong.status, EACCES);
        EXPECT_EQ(wrong.message(), "cryptsetup open failed: No key available with this passphrase.");

        Reply good = c.call(kUnlock, {{"access", "rw"}, {"device", loop.path()}, {"key", kPassphraseBase64}});
        ASSERT_EQ(good.status, 0u) << good.message() << agent.log();
        auto form = good.form();
        std::string mapper = "/dev/mapper/qvcrypt_" + uuid;
        EXPECT_EQ(form["message"], "unlocked");
        EXPECT_EQ(form["device"], mapper);
        EXPECT_EQ(form["type"], "luks");
        EXPECT_EQ(form["version"], "2");
        EXPECT_EQ(form["readonly"], "1") << "access=rw is not readwrite";
        EXPECT_NE(calls_of(fakes).find("cryptsetup open --readonly --type luks --key-file=- -- " + loop.path() +
                                       " qvcrypt_" + uuid + "\n"),
                  std::string::npos)
            << calls_of(fakes);
        // Open again: already unlocked, no key needed.
        Reply again = c.call(kUnlock, {{"device", loop.path()}});
        EXPECT_EQ(again.status, 0u) << again.message();
        EXPECT_EQ(again.form()["device"], mapper);

        // Four digits are more than the three the agent takes for a slot, so the option is dropped
        // without an error and the expected call has `--key-file=-` followed directly by `--`. The
        // new name asks for a second mapping of the same device, so the key is needed again.
        Reply slot = c.call(kUnlock, {{"device", loop.path()}, {"key", kPassphraseBase64}, {"key_slot", "1234"},
                                      {"name", "second"}});
        EXPECT_EQ(slot.status, 0u) << slot.message();
        EXPECT_NE(calls_of(fakes).find("--key-file=- -- " + loop.path() + " qvcrypt_second\n"), std::string::npos);

        // A name read from the disk obeys the same rule as a requested one.
        write_file(fakes + "/uuid-answer", "../../etc/evil\n");
        // No name is given, so the agent builds one from the uuid, which now comes from the answer
        // file. It begins with a dot and holds slashes, so it is refused before the key is
        // decoded. The file stays for the rest of the test; later requests either name their
        // mapping or end before one is built.
        Reply hostile = c.call(kUnlock, {{"device", loop.path()}, {"key", kPassphraseBase64}});
        EXPECT_EQ(hostile.status, EINVAL);
        EXPECT_EQ(hostile.message(), "invalid mapping name ../../etc/evil");

        // The rows pin the order of the checks as well as the texts. 49 letters are one over the
        // limit of 48; `third` is a valid name with no mapping yet, so a bad or missing key gets
        // noticed; the blank image is refused for its type although its key is good. A close
        // without a name sets no text of its own, and the reply carries the system's text for
        // EINVAL.
        const struct {
            Pairs keys;
            std::uint32_t status;
            std::string message;
        } bad[] = {
            {{{"device", loop.path()}, {"name", "../x"}}, EINVAL, "invalid mapping name ../x"},
            {{{"device", loop.path()}, {"name", std::string(49, 'n')}}, EINVAL,
             "invalid mapping name " + std::string(49, 'n')},
            {{{"device", loop.path()}, {"key", "c2Vj*"}, {"name", "third"}}, EINVAL, "unlock requires a base64 key"},
            {{{"device", loop.path()}, {"name", "third"}}, EINVAL, "unlock requires a base64 key"},
            {{{"device", loop.path()}, {"type", "veracrypt"}}, EINVAL, "unknown volume type veracrypt"},
            {{{"device", "/etc/passwd"}}, EINVAL, "unlock_volume requires a block device"},
            {{{"action", "mount"}, {"device", loop.path()}}, EINVAL, "unknown unlock action mount"},
            {{{"device", blank.path()}, {"key", kPassphraseBase64}}, EMEDIUMTYPE, blank.path() + " is not a LUKS or BitLocker volume"},
            {{{"action", "close"}}, EINVAL, "Invalid argument"},
            {{{"device", "pool/data"}, {"type", "zfs"}}, ENOENT, "no imported zfs dataset pool/data"},
        };
        for (const auto& b : bad) {
            Reply r = c.call(kUnlock, b.keys);
            EXPECT_EQ(r.status, b.status) << b.message;
            EXPECT_EQ(r.message(), b.message);
        }
        Reply closed = c.call(kUnlock, {{"action", "close"}, {"name", "second"}});
        EXPECT_EQ(closed.status, 0u) << closed.message();
        EXPECT_EQ(closed.form()["message"], "closed");
        EXPECT_EQ(closed.form()["last_output"], "");  // no status key set on unlock replies
        // The link went with the first close, so the script's rm fails and it exits with 4, which
        // must arrive as ENODEV.
        Reply gone = c.call(kUnlock, {{"action", "close"}, {"name", "second"}});
        EXPECT_EQ(gone.status, ENODEV);
        EXPECT_EQ(gone.message(), "cryptsetup close failed: Device qvcrypt_second is not active.");

        // From here on blkid calls the blank image BitLocker. The isLuks check still goes to the
        // real cryptsetup and fails on the empty image, so detection moves on to blkid and then to
        // the dump.
        write_file(fakes + "/bitlk-device", blank.path());
        write_file(fakes + "/bitlk-answer",
                   "Info for BITLK device " + blank.path() + ".\nVersion:      2\nGUID:         "
                   "5e8a1f2c-0000-4000-8000-000000000001\nDescription:  DESKTOP C: 2024\n\nKeyslots:\n"
                   " 0: VMK\n\tProtection:   TPM protected\n 1: VMK\n\tProtection:   recovery passphrase\n"
                   " 2: VMK\n\tProtection:   recovery passphrase\n");
        auto bitlk = c.call(kUnlock, {{"action", "inspect"}, {"device", blank.path()}}).form();
        EXPECT_EQ(bitlk["type"], "bitlk");
        EXPECT_EQ(bitlk["is_luks"], "0");
        EXPECT_EQ(bitlk["uuid"], "5e8a1f2c-0000-4000-8000-000000000001");
        // The value holds a colon of its own, so this fails if the parser splits at anything but
        // the first one.
        EXPECT_EQ(bitlk["description"], "DESKTOP C: 2024");
        // Three keyslots give two names, because the second recovery passphrase is a repeat; the
        // order is that of the dump.
        EXPECT_EQ(bitlk["protectors"], "tpm,recovery");

        // The passphrase reached the tool on its standard input only.
        EXPECT_EQ(calls_of(fakes).find(kPassphrase), std::string::npos);
        EXPECT_EQ(calls_of(fakes).find(kPassphraseBase64), std::string::npos);
        EXPECT_EQ(agent.log().find(kPassphrase), std::string::npos);
        EXPECT_EQ(agent.log().find(kPassphraseBase64), std::string::npos);
    }
    EXPECT_EQ(sha256_of(luks), hash);
    run_shell("rm -rf '" + dir + "' '" + fakes + "'");
}

TEST(Diagnose, FreeSpaceAndToolReports) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::string dir = make_temp_dir("diagnose");
    std::string fakes = make_fake_bin(crypt_fakes());
    std::string luks = dir + "/luks.img";
    ASSERT_EQ(run_shell("truncate -s 32M '" + luks + "' && printf pw | cryptsetup luksFormat -q --type luks2 --pbkdf "
                        "pbkdf2 --pbkdf-force-iterations 1000 '" + luks + "' - >/dev/null 2>&1"),
              0);
    {
        TestLoop loop(luks);
        ASSERT_TRUE(loop.ok());
        AgentProcess agent(agent_with(fakes, {loop.path()}));
        GuestClient c = agent.connect();

        Reply space = c.call(kDiagnose, {{"path", "/run/kestrelvane"}, {"tool", "statfs"}});
        ASSERT_EQ(space.status, 0u) << space.message();
        auto form = space.form();
        EXPECT_GT(std::stoll(form["total"]), 0);
        // Blocks reserved for the superuser count as free but not as available, so the two may
        // differ in this direction only.
        EXPECT_LE(std::stoll(form["available"]), std::stoll(form["free"]));
        EXPECT_EQ(form.count("message"), 0u);

        Reply dump = c.call(kDiagnose, {{"device", loop.path()}, {"tool", "luks_dump"}});
        ASSERT_EQ(dump.status, 0u) << dump.message();
        EXPECT_EQ(dump.form()["exit_code"], "0") << dump.form()["output"];
        EXPECT_NE(dump.form()["output"].find("LUKS header information"), std::string::npos);
        // The image is no RAID member, so the tool exits with 1. The request still has status 0,
        // since the tool's result travels in exit_code and not in the reply status.
        Reply md = c.call(kDiagnose, {{"device", loop.path()}, {"tool", "md_examine"}});
        ASSERT_EQ(md.status, 0u) << md.message();
        EXPECT_EQ(md.form()["exit_code"], "1");
        EXPECT_EQ(md.form()["tool"], "md_examine");
        EXPECT_EQ(md.form()["device"], loop.path());

        // The two rows with tool foo show the order of checks: without a device the request fails
        // on the device, and the tool's name is judged only once a block device is given. The
        // image path is refused because it is a regular file, while its loop device is accepted.
        // statfs takes a path instead; a missing or relative one gives EINVAL, an absent one
        // ENOENT.
        const struct {
            Pairs keys;
            std::uint32_t status;
            std::string message;
        } bad[] = {
            {{}, EINVAL, "diagnose requires tool and a block device"},
            {{{"tool", "statfs"}}, EINVAL, "statfs (none) failed"},
            {{{"path", "relative"}, {"tool", "statfs"}}, EINVAL, "statfs relative failed"},
            {{{"path", "/no/such"}, {"tool", "statfs"}}, ENOENT, "statfs /no/such failed"},
            {{{"device", luks}, {"tool", "luks_dump"}}, EINVAL, "diagnose requires tool and a block device"},
            {{{"device", loop.path()}, {"tool", "foo"}}, EINVAL, "unknown diagnose tool foo"},
            {{{"tool", "foo"}}, EINVAL, "diagnose requires tool and a block device"},
        };
        for (const auto& b : bad) {
            Reply r = c.call(kDiagnose, b.keys);
            EXPECT_EQ(r.status, b.status) << b.message;
            EXPECT_EQ(r.message(), b.message);
        }
    }
    run_shell("rm -rf '" + dir + "' '" + fakes + "'");
}

}  // namespace
}  // namespace vellumd::testing
