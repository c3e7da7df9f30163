// The setup page that provisioning writes, rendered by a real browser: the QR
// code in the screenshot must decode to exactly the payload of the stored
// records, for the HTML page and for the SVG file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ProvisioningSupport.h"

namespace {

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Runs `argv` with its standard output into `out` (stderr discarded: the
// browser reports its missing D-Bus there). -1 when it did not end in time.
int RunProgram(const std::vector<std::string>& argv, const std::string& out, std::chrono::seconds limit) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        setpgid(0, 0);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = open("/dev/null", O_WRONLY);
        if (o >= 0) dup2(o, 1);
        if (n >= 0) dup2(n, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class SetupPageBrowser : public hk::test::ProvisioningTest {
protected:
    // Renders `file` and returns what zbarimg reads from the screenshot.
    std::string RenderAndDecode(const std::string& file) {
        const std::string shot = tmp / "page.png";
        std::remove(shot.c_str());
        int rc = RunProgram({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                             "--window-size=400,400", "--user-data-dir=" + (tmp / "profile"),
                             "--screenshot=" + shot, "file://" + file},
                            tmp / "chromium.out", std::chrono::seconds(60));
        EXPECT_EQ(rc, 0) << "chromium on " << file;
        EXPECT_EQ(access(shot.c_str(), R_OK), 0) << "no screenshot of " << file;
        rc = RunProgram({"zbarimg", "--nodbus", "-q", "--raw", shot}, tmp / "zbar.out",
                        std::chrono::seconds(60));
        EXPECT_EQ(rc, 0) << "zbarimg found no code in the screenshot of " << file;
        return hk::test::ReadWholeFile(tmp / "zbar.out");
    }
    hk::test::TempDir tmp;
};

TEST_F(SetupPageBrowser, RenderedPageScansToThePayload) {
    if (!OnPath("chromium")) GTEST_SKIP() << "chromium not installed: setup page not checked in a browser";
    ASSERT_TRUE(OnPath("zbarimg")) << "zbarimg missing: scripts/setup installs zbar-tools";
    ASSERT_TRUE(app->StoreSetupId("7OSX", 4));
    ASSERT_TRUE(app->Provision());
    const std::string payload = hk::test::PayloadFromRecords();
    ASSERT_EQ(payload.size(), 20u);
    EXPECT_EQ(RenderAndDecode(hk::test::PageFile("homekit.html")), payload + "\n");
    EXPECT_EQ(RenderAndDecode(hk::test::PageFile("homekit.svg")), payload + "\n");
}

}  // namespace
