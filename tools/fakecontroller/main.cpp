// fakecontroller: the fake controller as a command-line tool for manual runs
// and the demo. See --help.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "FakeController.h"

namespace {
const char kUsage[] =
    "usage: fakecontroller [options]\n"
    "  --structure FILE   structure file to serve (default: the sample fixture)\n"
    "  --values FILE      state values: uuid -> number or text (default with the sample: its values file)\n"
    "  --port N           port on 127.0.0.1 (0 = ephemeral, the default)\n"
    "  --user U           expected user (default: any)\n"
    "  --token T          expected token (default: any)\n"
    "  --version V        controller version of the api answer (default 12.1.5.17)\n"
    "  --refuse-login     refuse every login\n"
    "  --unavailable N    answer the next N handshakes with 503\n"
    "  --frame-size N     split payloads into frames of at most N bytes\n"
    "  --help             this text\n"
    "First output line: \"listening 127.0.0.1:<port>\"; then one line per handshake and command.\n"
    "Commands on stdin, one per line:\n"
    "  value <uuid> <number> | text <uuid> <text> | modify | outofservice | close | drop |\n"
    "  unavailable <n> | quit\n"
    "Ends on quit, SIGINT or SIGTERM with status 0; the end of stdin does not end it.\n";

// Lines come from main, the command thread and the controller's line sink; the lock keeps them
// whole. std::endl flushes each one, so a program reading through a pipe gets it at once.
std::mutex g_out;
void Print(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out);
    std::cout << line << std::endl;
}

// Runs on its own thread until quit or the end of stdin. After the end of stdin the thread is
// gone, but main still waits for a signal and the controller keeps serving.
void ReadCommands(zk::tools::CFakeController* fake) {
    std::string line;
    int modifications = 0;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, uuid;
        in >> cmd;
        bool ok = true;
        if (cmd == "value") {
            double v = 0;
            in >> uuid >> v;
            // The comma expression pushes only when both the uuid and the number were read, and
            // then counts as done. "value X abc" pushes nothing and prints "not done: value".
            ok = static_cast<bool>(in) && (fake->PushValue(uuid, v), true);
        } else if (cmd == "text") {
            in >> uuid;
            std::string text;
            std::getline(in, text);
            // The stream still holds the blank after the uuid. Just that one is removed, so
            // further leading blanks belong to the text.
            if (!text.empty() && text[0] == ' ') text.erase(0, 1);
            fake->PushText(uuid, text);
        } else if (cmd == "modify") {
            std::string id = fake->GlobalStateUuid("modifications");
            // Without such a global state the && stops early: nothing is pushed and the counter
            // stays. Otherwise the texts run "modified 1", "modified 2" and so on, so each push
            // differs from the last.
            ok = !id.empty() && (fake->PushText(id, "modified " + std::to_string(++modifications)), true);
        } else if (cmd == "outofservice") {
            ok = fake->PushOutOfService();
        } else if (cmd == "close") {
            ok = fake->PushClose();
        } else if (cmd == "drop") {
            ok = fake->PushDrop();
        } else if (cmd == "unavailable") {
            // Stays 0 when the number is missing or not numeric.
            int n = 0;
            in >> n;
            fake->RefuseHandshakes(zk::tools::eRefusal::unavailable503, n);
        } else if (cmd == "quit") {
            // Quit takes the same way out as an outside signal: sigwait in main returns and Stop
            // runs there.
            kill(getpid(), SIGTERM);
            return;
        } else if (!cmd.empty()) {
            Print("unknown command: " + cmd);
            continue;
        }
        if (!ok) Print("not done: " + cmd);
    }
}

// Takes the argument after position i and moves i onto it, so the caller's loop skips it. The
// whole text must be a number that is not negative: "12x" and "-1" are refused, as is an option at
// the end of the line.
bool NumberArg(int& i, int argc, char** argv, long& out) {
    if (i + 1 >= argc) return false;
    char* end = nullptr;
    out = std::strtol(argv[++i], &end, 10);
    return end && *end == '\0' && out >= 0;
}
}  // namespace

// Ends with 0 after --help or a signal, 1 when a file cannot be loaded or the port cannot be
// opened, and 2 for a bad argument.
int main(int argc, char** argv) {
    std::string structure = HK_FAKE_SAMPLE_STRUCTURE, values, user, token, version;
    bool structureGiven = false, refuseLogin = false;
    long port = 0, unavailable = 0, frameSize = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool ok = true;
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (a == "--structure" && i + 1 < argc) {
            structure = argv[++i];
            structureGiven = true;
        } else if (a == "--values" && i + 1 < argc) {
            values = argv[++i];
        } else if (a == "--user" && i + 1 < argc) {
            user = argv[++i];
        } else if (a == "--token" && i + 1 < argc) {
            token = argv[++i];
        } else if (a == "--version" && i + 1 < argc) {
            version = argv[++i];
        } else if (a == "--refuse-login") {
            refuseLogin = true;
        } else if (a == "--port") {
            // The upper limit matters because the port is later cast to 16 bits, where 65536 would
            // turn into 0 and ask for an ephemeral port.
            ok = NumberArg(i, argc, argv, port) && port <= 65535;
        } else if (a == "--unavailable") {
            ok = NumberArg(i, argc, argv, unavailable);
        } else if (a == "--frame-size") {
            ok = NumberArg(i, argc, argv, frameSize);
        } else {
            // Also reached by a text option that stands last on the line, since its i + 1 < argc
            // test fails.
            ok = false;
        }
        if (!ok) {
            std::cerr << "bad argument: " << a << "\n" << kUsage;
            return 2;
        }
    }
    // The sample values belong to the sample structure only. With --structure and no --values, no
    // values file is loaded.
    if (!structureGiven && values.empty()) values = HK_FAKE_SAMPLE_VALUES;

    // Signals are taken by sigwait below; every thread inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Has to happen before any thread starts. A thread created earlier would keep the signals
    // unblocked, and their default action could end the process without Stop.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    zk::tools::CFakeController fake;
    if (!fake.LoadStructureFile(structure)) {
        std::cerr << "cannot read structure file " << structure << "\n";
        return 1;
    }
    if (!values.empty() && !fake.LoadValuesFile(values)) {
        std::cerr << "cannot read values file " << values << "\n";
        return 1;
    }
    // All settings are made before Start, so they already hold for the first client.
    fake.SetCredentials(user, token);
    if (!version.empty()) fake.SetVersion(version);
    fake.SetRefuseLogin(refuseLogin);
    if (unavailable > 0) fake.RefuseHandshakes(zk::tools::eRefusal::unavailable503, int(unavailable));
    fake.SetFrameSize(size_t(frameSize));
    fake.SetLineSink(Print);
    if (!fake.Start(static_cast<uint16_t>(port))) {
        std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    // Asks the controller for the port, because with --port 0 the number is known only once Start
    // has succeeded.
    Print("listening 127.0.0.1:" + std::to_string(fake.Port()));

    // Detached because it may be blocked in getline when a signal arrives; a join would then hang
    // until stdin delivers a line or ends.
    std::thread(ReadCommands, &fake).detach();
    int sig = 0;
    sigwait(&set, &sig);
    fake.Stop();
    return 0;
}
