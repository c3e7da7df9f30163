// Provisioning of the setup code, salt, verifier and setup ID, and the setup
// page written from them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ProvisioningSupport.h"
#include "hap/platform/HAPAccessorySetupInternal.h"

namespace {

using hk::test::ClearLogFile;
using hk::test::KVRecord;
using hk::test::PageFile;
using hk::test::ReadLogFile;
using hk::test::ReadWholeFile;

// Content alone would miss a rewrite with the same bytes, so the modification time is kept beside
// it.
struct FileState {
    std::string content;
    timespec mtime;
};
// Reads each path at the moment of the call, so two snapshots of the same list tell whether
// anything was written in between.
std::map<std::string, FileState> Snapshot(const std::vector<std::string>& paths) {
    std::map<std::string, FileState> s;
    for (const auto& p : paths) {
        // Zeroed first because the result of stat is not checked: a path that is not there then
        // counts with an mtime of zero instead of leftover stack bytes.
        struct stat st {};
        ::stat(p.c_str(), &st);
        s[p] = {ReadWholeFile(p), st.st_mtim};
    }
    return s;
}
// Walks the paths of the first snapshot only, and at() throws if the second lacks one, so both
// must be taken from the same list of paths.
bool Same(const std::map<std::string, FileState>& a, const std::map<std::string, FileState>& b) {
    for (const auto& [p, s] : a) {
        const auto& t = b.at(p);
        // The nanoseconds matter: provisioning twice takes far less than a second, and a rewrite
        // within the same second would pass on tv_sec alone.
        if (s.content != t.content || s.mtime.tv_sec != t.mtime.tv_sec || s.mtime.tv_nsec != t.mtime.tv_nsec)
            return false;
    }
    return true;
}

// Stands between payload and code at the end of the page; ExpectSound compares that tail byte for
// byte, so a changed text in the page needs the same change here.
const std::string kSentence = "<br>Please start Home App and add device!<br>";

class Provisioning : public hk::test::ProvisioningTest {
protected:
    // Built anew on each call because the paths come from FSHandler, whose plugin ID is set only
    // in SetUp.
    std::vector<std::string> AllFiles() {
        return {KVRecord(0x10), KVRecord(0x11), KVRecord(0x12), PageFile("homekit.html"),
                PageFile("homekit.svg")};
    }
    // The records are whole and agree with each other and with the page.
    void ExpectSound(const std::string& setupId) {
        // The ASSERTs below leave only this function, not the test that called it, so a caller
        // goes on after a failure here.
        std::string info = ReadWholeFile(KVRecord(0x10)), id = ReadWholeFile(KVRecord(0x11)),
                    code = ReadWholeFile(KVRecord(0x12));
        // 16 bytes of salt followed by 384 bytes of verifier; the comparison below reads the
        // verifier at offset 16.
        ASSERT_EQ(info.size(), 400u);
        // The record is stored with its terminating NUL, so "7OSX" is 5 bytes on disk.
        ASSERT_EQ(id, setupId + std::string(1, '\0'));
        // Ten characters such as "518-08-582" and the NUL, which is what lets code.c_str() and the
        // fixed length of 10 below work on this buffer.
        ASSERT_EQ(code.size(), 11u);
        ASSERT_TRUE(HAPSetupCodeIsValid(code.c_str())) << code;
        // The verifier belongs to this salt and this code.
        uint8_t verifier[384];
        // Recomputes the verifier from the stored salt and the stored code. The password is the
        // code with its dashes but without the NUL, hence 10 and not 11; any other length gives a
        // different verifier.
        HAP_srp_verifier(verifier, reinterpret_cast<const uint8_t*>(info.data()),
                         reinterpret_cast<const uint8_t*>("Pair-Setup"), 10,
                         reinterpret_cast<const uint8_t*>(code.data()), 10);
        EXPECT_EQ(std::memcmp(verifier, info.data() + 16, 384), 0);
        const std::string payload = hk::test::PayloadFromRecords();
        ASSERT_EQ(payload.size(), 20u);
        EXPECT_EQ(payload.substr(16), setupId);
        // After the SVG: our payload, the fixed sentence and our code, nothing else.
        const std::string page = ReadWholeFile(PageFile("homekit.html"));
        // code.c_str() drops the NUL that the record carries; appending the string itself would
        // put an eleventh byte into the expected tail and never match.
        const std::string tail = "</svg>\n<br>\n" + payload + kSentence + code.c_str() + "\n</body>\n";
        // Without this check a page shorter than the tail would make the subtraction below wrap
        // round and substr throw.
        ASSERT_GE(page.size(), tail.size());
        EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
        EXPECT_NE(ReadWholeFile(PageFile("homekit.svg")).find("viewBox=\"0 0 29 29\""), std::string::npos);
        EXPECT_EQ(app->GetSetupCode(), code.c_str());
        EXPECT_EQ(app->GetSetupPayload(), payload);
        // The secrets never reach the log.
        EXPECT_EQ(ReadLogFile().find(code.c_str()), std::string::npos);
    }
};

TEST_F(Provisioning, FreshFolderThenTheSameSetupId) {
    ASSERT_TRUE(app->StoreSetupId("7OSX", 4));
    // A setup ID from the host is not enough: SetUp removed the records, so there is no code and
    // no salt with verifier yet.
    EXPECT_FALSE(app->IsProvisioned());
    ASSERT_TRUE(RunProvisioningSteps());
    ExpectSound("7OSX");
    for (uint8_t key : {0x10, 0x11, 0x12}) EXPECT_EQ(hk::test::ModeOf(KVRecord(key)), 0600u) << int(key);
    EXPECT_EQ(hk::test::ModeOf(zk::utils::FSHandler::GetKVStoragePath("")), 0700u);
    // The page holds the code in clear: the owner's alone.
    EXPECT_EQ(hk::test::ModeOf(PageFile("homekit.html")), 0600u);

    // The same setup ID again: nothing is rewritten.
    auto before = Snapshot(AllFiles());
    // Both questions answer true, so RunProvisioningSteps below calls neither Provision nor
    // CreateSetupCodeFile. Since the snapshot was taken before them, this also shows that asking
    // writes nothing.
    EXPECT_TRUE(app->IsProvisioned());
    EXPECT_TRUE(app->IsSetupCodeFileReady());
    ASSERT_TRUE(RunProvisioningSteps());
    EXPECT_TRUE(Same(before, Snapshot(AllFiles())));
}

TEST_F(Provisioning, NewSetupIdReprovisions) {
    ASSERT_TRUE(app->StoreSetupId("7OSX", 4));
    ASSERT_TRUE(RunProvisioningSteps());
    const std::string oldCode = app->GetSetupCode();
    ASSERT_TRUE(app->StoreSetupId("AB12", 4));
    EXPECT_FALSE(app->IsProvisioned());
    EXPECT_NE(
        ReadLogFile().find("  SetupID stored doesn't match the one received from the Quenbox, reprovision!"),
        std::string::npos);
    ASSERT_TRUE(RunProvisioningSteps());
    ExpectSound("AB12");
    // A new ID brings a newly drawn code, not just a new payload for the old one. With eight
    // random digits, an equal code by chance is about one in a hundred million.
    EXPECT_NE(app->GetSetupCode(), oldCode);
}

TEST_F(Provisioning, DamagedRecordsAreProvisionedAgain) {
    ASSERT_TRUE(app->StoreSetupId("7OSX", 4));
    // Each entry spoils one record in one way. The malformed code keeps the right size of 11
    // bytes, NUL included, so only its form can give it away; the info records of 16 and 401 bytes
    // lie on either side of the required 400.
    const std::vector<std::pair<const char*, std::function<void()>>> damages = {
        {"setup code deleted", [] { unlink(KVRecord(0x12).c_str()); }},
        {"setup code malformed",
         [] { hk::test::WriteWholeFile(KVRecord(0x12), std::string("12-345-678\0", 11)); }},
        {"setup info deleted", [] { unlink(KVRecord(0x10).c_str()); }},
        {"setup info cut to the salt", [] { truncate(KVRecord(0x10).c_str(), 16); }},
        {"setup info too long", [] { hk::test::WriteWholeFile(KVRecord(0x10), std::string(401, 'v')); }},
    };
    for (const auto& [what, damage] : damages) {
        SCOPED_TRACE(what);
        // Starts every entry from whole records: the first round creates them, later rounds find
        // what the round before repaired.
        ASSERT_TRUE(RunProvisioningSteps());
        damage();
        // This answer drives the repair: were it true, RunProvisioningSteps would skip Provision
        // and the damaged record would stay.
        EXPECT_FALSE(app->IsProvisioned());
        ASSERT_TRUE(RunProvisioningSteps());
        ExpectSound("7OSX");
    }
}

TEST_F(Provisioning, PageDeletedAloneIsRecreatedWithTheSamePayload) {
    ASSERT_TRUE(app->StoreSetupId("7OSX", 4));
    ASSERT_TRUE(RunProvisioningSteps());
    const std::string page = ReadWholeFile(PageFile("homekit.html")), info = ReadWholeFile(KVRecord(0x10));
    // Only the HTML file goes, the records stay. RunProvisioningSteps therefore skips Provision
    // and gets to CreateSetupCodeFile alone, which has to rebuild the page from the stored code
    // and ID.
    unlink(PageFile("homekit.html").c_str());
    EXPECT_TRUE(app->IsProvisioned());
    EXPECT_FALSE(app->IsSetupCodeFileReady());
    ASSERT_TRUE(RunProvisioningSteps());
    EXPECT_EQ(ReadWholeFile(PageFile("homekit.html")), page);
    // An unchanged info record shows that no new salt or verifier was made along the way.
    EXPECT_EQ(ReadWholeFile(KVRecord(0x10)), info);
}

TEST_F(Provisioning, MissingInputs) {
    // No setup ID from the host yet.
    EXPECT_FALSE(app->Provision());
    EXPECT_NE(ReadLogFile().find("Failed to read setup ID! Must be retrieved from QB first!"),
              std::string::npos);
    // No bridge record.
    ASSERT_TRUE(app->StoreSetupId("7OSX", 4));
    app->SetBridgeAccessorySource(nullptr);
    hk::test::ClearLogFile();
    EXPECT_FALSE(app->Provision());
    std::string log = ReadLogFile();
    EXPECT_NE(log.find("Bridge not ready yet, cannot acquire product data"), std::string::npos);
    EXPECT_NE(log.find("Failed to generate a setup payload!"), std::string::npos);
    // A Provision that fails for want of a payload must leave none of the three records behind, or
    // a later start could find a half-written set.
    for (uint8_t key : {0x10, 0x11, 0x12}) EXPECT_EQ(access(KVRecord(key).c_str(), F_OK), -1);
    // Nothing stored: the readers answer empty texts with their error lines.
    hk::test::ClearLogFile();
    EXPECT_EQ(app->GetSetupCode(), "");
    EXPECT_EQ(app->GetSetupPayload(), "");
    EXPECT_FALSE(app->CreateSetupCodeFile());
    log = ReadLogFile();
    EXPECT_NE(log.find("Failed to gather pairing infos, SetupCode unavailable"), std::string::npos);
    EXPECT_NE(log.find("Could not recreate the setup code file, setupCode or setupID missing!"),
              std::string::npos);

    app->SetBridgeAccessorySource(bridgeSource.get());
    ASSERT_TRUE(RunProvisioningSteps());
    // The code record stays, so the error has to name the setup ID and not the code as in the
    // block above.
    unlink(KVRecord(0x11).c_str());
    hk::test::ClearLogFile();
    EXPECT_EQ(app->GetSetupPayload(), "");
    EXPECT_NE(ReadLogFile().find("Failed to gather pairing infos, SetupID unavailable"), std::string::npos);
    // With the ID written back both records can be read again, and the missing bridge is the only
    // reason left for the payload to fail.
    app->SetBridgeAccessorySource(nullptr);
    ASSERT_TRUE(app->WriteSetupID([] {
        // Static because the lambda returns its address: a plain local would be gone before
        // WriteSetupID reads it.
        static HAPSetupID id{{'7', 'O', 'S', 'X', '\0'}};
        return &id;
    }()));
    hk::test::ClearLogFile();
    EXPECT_EQ(app->GetSetupPayload(), "");
    EXPECT_NE(ReadLogFile().find("Failed to generate SetupPayload!"), std::string::npos);
}

TEST_F(Provisioning, OnlyOurPayloadAndCodeReachThePage) {
    HAPSetupCode code{};
    std::strcpy(code.stringValue, "518-08-582");
    HAPSetupPayload payload{};
    std::strcpy(payload.stringValue, "X-HM://<script>x</s");
    // The code is well formed here, so the refusal can only come from the payload; the next call
    // turns this round.
    EXPECT_FALSE(app->WriteSetupCodeFile(&payload, &code));
    std::strcpy(payload.stringValue, "X-HM://0024BRZUU7OSX");
    HAPSetupCode hostile{};
    // Ten characters with a dash at index 3, just like a real code, so neither the length nor the
    // first dash gives it away.
    std::strcpy(hostile.stringValue, "<b>-</b>12");
    EXPECT_FALSE(app->WriteSetupCodeFile(&payload, &hostile));
    EXPECT_EQ(access(PageFile("homekit.html").c_str(), F_OK), -1);
    // Only a 4-character ID of [0-9A-Z] is ever stored.
    HAPSetupID id{{'a', 'b', '<', '>', '\0'}};
    EXPECT_FALSE(app->WriteSetupID(&id));
    // The same payload and code, each accepted once its partner is sound, show that the refusals
    // above came from the bad half and not from the folder or the storage.
    EXPECT_TRUE(app->WriteSetupCodeFile(&payload, &code));
}

// The page and its folder: no bit for others, whatever the umask and
// whatever an older page had; with a host uid its primary group reads them.
TEST_F(Provisioning, SetupPageIsPrivateWhateverTheUmask) {
    const std::string folder = zk::utils::FSHandler::GetStoragePath() + "web";
    struct passwd* nobody = getpwuid(65534);
    if (getuid() != 0 || !nobody) GTEST_SKIP() << "needs root and uid 65534 to hand the page to a host group";
    // Copied at once, because getpwuid returns a pointer to storage that a later lookup may
    // overwrite.
    const gid_t hostGroup = nobody->pw_gid;
    ASSERT_TRUE(app->StoreSetupId("7OSX", 4));
    struct Case {
        const char* name;
        const char* hostUid;  // null: unset
        bool pageThere;       // an older page with wide modes stays and is narrowed
        mode_t folderMode, fileMode;
        // Zero means that the group is not compared, as in the rows without a usable host uid.
        gid_t group;
    };
    const Case cases[] = {
        {"fresh page", nullptr, false, 0700, 0600, 0},
        {"older wide page", nullptr, true, 0700, 0600, 0},
        {"fresh page for the host", "65534", false, 0750, 0640, hostGroup},
        {"older wide page for the host", "65534", true, 0750, 0640, hostGroup},
        {"host uid that is no number", "nobody", false, 0700, 0600, 0},
    };
    // Under 022 a plain create would give 0755 for the folder and 0644 for the files, so the
    // narrower modes expected below cannot come from the umask.
    const mode_t old = umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hostUid) {
            setenv("HKPLUGIN_HOST_UID", c.hostUid, 1);
        } else {
            unsetenv("HKPLUGIN_HOST_UID");
        }
        if (c.pageThere) {
            // This run already applies the narrow modes, so owner, group and modes are then set
            // back by hand to those of an older, wider page. The next run finds page and records
            // in place and still has to narrow them.
            ASSERT_TRUE(RunProvisioningSteps());
            ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
            ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
            for (const char* f : {"homekit.html", "homekit.svg"}) {
                ASSERT_EQ(chown(PageFile(f).c_str(), 0, 0), 0);
                ASSERT_EQ(chmod(PageFile(f).c_str(), 0644), 0);
            }
        } else {
            // The files go first because rmdir removes only an empty folder. Results are ignored,
            // since on the first round there may be nothing to remove.
            unlink(PageFile("homekit.html").c_str());
            unlink(PageFile("homekit.svg").c_str());
            rmdir(folder.c_str());
        }
        ASSERT_TRUE(RunProvisioningSteps());
        for (const std::string& path : {folder, PageFile("homekit.html"), PageFile("homekit.svg")}) {
            SCOPED_TRACE(path);
            struct stat st {};
            // lstat looks at the path itself, so a link in place of the file or folder would show
            // its own mode and not that of its target.
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            // The mask 07777 takes in setuid, setgid and sticky, so a stray special bit fails the
            // comparison too.
            EXPECT_EQ(st.st_mode & 07777, path == folder ? c.folderMode : c.fileMode);
            if (c.group) {
                EXPECT_EQ(st.st_gid, c.group);
            }
        }
    }
    umask(old);
    unsetenv("HKPLUGIN_HOST_UID");
}

// A link planted for the page's folder is refused: the page is not written
// and the link's target stays as it was.
TEST_F(Provisioning, PageFolderLinkIsNotFollowed) {
    ASSERT_TRUE(app->StoreSetupId("7OSX", 4));
    // Whole records first, so that the failure further down can only come from the folder.
    ASSERT_TRUE(RunProvisioningSteps());
    const std::string folder = zk::utils::FSHandler::GetStoragePath() + "web";
    hk::test::TempDir target;
    // Wider than the 0700 the page folder gets: if the link were followed, narrowing the folder
    // would show up as a changed mode on the target.
    ASSERT_EQ(chmod(target.path().c_str(), 0755), 0);
    unlink(PageFile("homekit.html").c_str());
    unlink(PageFile("homekit.svg").c_str());
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    ASSERT_EQ(symlink(target.path().c_str(), folder.c_str()), 0);
    ClearLogFile();
    EXPECT_FALSE(app->IsSetupCodeFileReady());
    EXPECT_FALSE(app->CreateSetupCodeFile());
    EXPECT_EQ(hk::test::ModeOf(target.path()), 0755u);
    EXPECT_EQ(access((target / "homekit.html").c_str(), F_OK), -1);
    EXPECT_EQ(access((target / "homekit.svg").c_str(), F_OK), -1);
    // The text in brackets is the system's message for ELOOP, the error of opening a link with
    // O_NOFOLLOW.
    EXPECT_NE(ReadLogFile().find("Setup page folder unusable (Too many levels of symbolic links)"),
              std::string::npos);
    // Removes the link and not its target. SetUp deletes only the page files, so a link left here
    // would meet the tests that follow.
    unlink(folder.c_str());
}

// Every code that provisioning draws is well formed and never a forbidden one,
// also when the random source offers the forbidden codes first.
TEST_F(Provisioning, GeneratedCodes) {
    // 112345678 is 12345678 again once reduced to eight digits. 4294967295 lies above 4200000000,
    // the last full multiple of 100000000 in 32 bits, where a plain modulo would favour low codes.
    const uint32_t forbidden[] = {0u,         11111111u, 22222222u, 55555555u,
                                  99999999u,  12345678u, 87654321u, 100000000u + 12345678u,
                                  4294967295u};
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937 rng(20);
    size_t draws = 0;
    // The lambda holds references to locals of this test, so it must be taken out again before the
    // test returns.
    HAPAccessorySetupSetDrawSourceForTests([&] {
        ++draws;
        // Every other draw is a forbidden value (or one out of the uniform range).
        if (draws % 2) return forbidden[(draws / 2) % (sizeof forbidden / sizeof forbidden[0])];
        return static_cast<uint32_t>(rng());
    });
    auto isForbidden = [](const std::string& c) {
        // Drops the dashes: "518-08-582" becomes "51808582". If no character differs from the
        // first one, all eight digits are equal.
        std::string digits = c.substr(0, 3) + c.substr(4, 2) + c.substr(7, 3);
        return digits.find_first_not_of(digits[0]) == std::string::npos || digits == "12345678" ||
               digits == "87654321";
    };
    for (int i = 0; i < 1000; ++i) {
        HAPSetupCode code;
        HAPAccessorySetupGenerateRandomSetupCode(&code);
        ASSERT_TRUE(HAPSetupCodeIsValid(code.stringValue)) << code.stringValue;
        ASSERT_FALSE(isForbidden(code.stringValue)) << code.stringValue;
    }
    // Provisioning itself draws from the same source.
    ASSERT_TRUE(app->StoreSetupId("7OSX", 4));
    for (int i = 0; i < 20; ++i) {
        size_t before = draws;
        // Without its code the app no longer counts as provisioned, which forces a new draw in
        // every round; otherwise only the first round would call Provision.
        unlink(KVRecord(0x12).c_str());
        ASSERT_TRUE(RunProvisioningSteps());
        EXPECT_GT(draws, before);
        std::string code = app->GetSetupCode();
        EXPECT_TRUE(HAPSetupCodeIsValid(code.c_str())) << code;
        EXPECT_FALSE(isForbidden(code)) << code;
    }
    HAPAccessorySetupSetDrawSourceForTests(nullptr);
}

}  // namespace
