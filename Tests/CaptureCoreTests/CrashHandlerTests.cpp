/*
 * Crashes real child processes with the handler installed and checks the report each one leaves
 * behind. crashChild forks, installs the handler in the child and calls crashNow, while the parent
 * waits and hands back the wait status. The first test reads the one report through the evidence
 * parser, as raw JSON and through the folder selection. The second fills the folder beforehand and
 * uses a crash to see which old files the start removes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "CrashHandler.h"
#include "CrashReports.h"
#include "DiagnosticEvidence.h"
#include "Iso8601.h"
#include "Json.h"
#include "TemporaryDirectory.h"
#include "ThreadQueue.h"

using namespace lumeno;

namespace {

enum class Crash { nullDereference, abort, uncaughtException, nonStandardException, stackOverflow, queueStackOverflow };

// Both the pointer and its target are volatile, so the optimizer can neither assume the null value
// nor drop the store through it.
volatile int* volatile nowhere = nullptr;
// Volatile, so the optimizer cannot reason about how deep the recursion goes. With a kilobyte or
// more per call the stack ends long before this depth is reached.
volatile int depthLimit = std::numeric_limits<int>::max();

// Recurses until the stack runs out: the handler then has only its alternate stack to run on.
__attribute__((noinline, no_sanitize("undefined", "address"))) int deeper(int depth) {
    // The volatile array makes each call use real stack, and adding frame[0] to the inner result
    // leaves work to do after the call, so it is no plain tail call.
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth < depthLimit) return deeper(depth + 1) + frame[0];
    return frame[0];
}

// The sanitizers would report the null store themselves and exit; the test wants the real signal.
[[noreturn]] __attribute__((no_sanitize("undefined", "address"))) void crashNow(Crash how) {
    switch (how) {
        case Crash::nullDereference:
            *nowhere = 1;
            break;
        case Crash::abort:
            std::abort();
        // On a thread of its own: the test framework would catch it on this one.
        case Crash::uncaughtException:
            // An exception that leaves a thread's function ends in std::terminate and by default
            // in abort, hence SIGABRT in the table below. The join only waits for the process to
            // die.
            std::thread([] { throw std::runtime_error("the microphone caught fire"); }).join();
            break;
        case Crash::nonStandardException:
            // An int has no what(), so the expected message names the type and nothing more.
            std::thread([] { throw 42; }).join();
            break;
        case Crash::stackOverflow:
            deeper(0);
            break;
        // As on the session's audio queue.
        case Crash::queueStackOverflow:
            ThreadQueue::create("lumeno.audio")->sync([] { deeper(0); });
            break;
    }
    // Reached only when nothing crashed. The normal exit makes WIFSIGNALED false in the parent, so
    // the test fails instead of passing quietly.
    std::_Exit(0);
}

// Runs `how` in a child process with the handler installed; returns how the child ended.
int crashChild(const std::filesystem::path& folder, Crash how) {
    // The child is a copy of the whole test process. It leaves through a signal or _Exit, so it
    // never returns into the test framework.
    pid_t child = ::fork();
    if (child == 0) {
        // A core size limit of zero, so that the crashes do not litter the working folder with
        // core files.
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        // Code 3 tells a failed installation from code 0, a crash that did not happen. The test
        // prints the raw wait status, where code 3 usually shows as 768 (3 * 256).
        if (!CrashHandler::install(folder, "1.6.1")) std::_Exit(3);
        crashNow(how);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

// Iterating over a folder that does not exist throws, so in the first test the child must have
// created it. The order of the entries is unspecified.
std::vector<std::filesystem::path> reports(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) found.push_back(entry.path());
    return found;
}

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace

TEST(CrashHandler, ChildCrashLeavesAReportThatParses) {
    struct Case {
        const char* name;
        Crash how;
        int signal;
        const char* signalName;
        const char* exceptionType;
        const char* message;  // nullptr: no message expected
    };
    const std::vector<Case> cases = {
        {"null dereference", Crash::nullDereference, SIGSEGV, "SIGSEGV", "EXC_BAD_ACCESS", nullptr},
        {"abort", Crash::abort, SIGABRT, "SIGABRT", "EXC_CRASH", nullptr},
        {"uncaught exception", Crash::uncaughtException, SIGABRT, "SIGABRT", "EXC_CRASH",
         "uncaught exception of type std::runtime_error: the microphone caught fire"},
        {"non-standard exception", Crash::nonStandardException, SIGABRT, "SIGABRT", "EXC_CRASH", "uncaught exception of type int"},
        {"stack overflow", Crash::stackOverflow, SIGSEGV, "SIGSEGV", "EXC_BAD_ACCESS", nullptr},
        {"stack overflow on a queue", Crash::queueStackOverflow, SIGSEGV, "SIGSEGV", "EXC_BAD_ACCESS", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lumeno::testing::TemporaryDirectory home;
        auto folder = home.path() / "Library/Logs/DiagnosticReports";
        int status = crashChild(folder, c.how);
        // The handler must let the process die of its own signal after writing the report, not
        // turn the crash into an exit.
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);

        auto found = reports(folder);
        ASSERT_EQ(found.size(), 1u);
        std::string name = found[0].filename().string();
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(name.rfind("LumenoMac-2", 0), 0u) << name;
        EXPECT_EQ(found[0].extension(), ".ips");

        auto parsed = DiagnosticEvidence::crash(contents(found[0]));
        ASSERT_TRUE(parsed.ok()) << parsed.error().localizedDescription();
        ASSERT_TRUE(parsed->has_value());
        // Two layers to unwrap: the result of parsing, then the optional inside it.
        const Fields& record = **parsed;
        EXPECT_EQ(record.at("event"), "crash_report");
        EXPECT_EQ(record.at("version"), "1.6.1");
        EXPECT_EQ(record.at("signal"), c.signalName);
        EXPECT_EQ(record.at("exception_type"), c.exceptionType);
        EXPECT_EQ(record.at("termination_namespace"), "SIGNAL");
        EXPECT_EQ(record.at("termination_code"), std::to_string(c.signal));
        EXPECT_FALSE(record.at("frames").empty());
        EXPECT_NE(record.at("session"), "unknown");
        EXPECT_TRUE(Iso8601::parse(record.at("timestamp")).has_value()) << record.at("timestamp");
        if (c.message) {
            EXPECT_EQ(record.at("exception_message"), c.message);
            EXPECT_EQ(record.at("application_info"), std::string("LumenoMac: ") + c.message);
            EXPECT_FALSE(record.at("exception_frames").empty());
            EXPECT_EQ(record.at("exception_detail_status"), "available");
        } else {
            EXPECT_EQ(record.count("exception_message"), 0u);
            EXPECT_EQ(record.at("exception_detail_status"), "not_supplied");
        }

        // The report names the loaded images with build IDs, and the crashed thread's frames point into them.
        std::string bytes = contents(found[0]);
        // The body starts after the first line, which is a separate header. Without a line feed,
        // npos + 1 wraps to 0 and the whole text would be parsed.
        auto body = Json::parse(bytes.substr(bytes.find('\n') + 1));
        ASSERT_TRUE(body.has_value());
        const auto& images = (*body)["usedImages"];
        ASSERT_FALSE(images.empty());
        EXPECT_FALSE(images[0]["uuid"].get<std::string>().empty());
        bool pointsIntoImage = false;
        for (const auto& frame : (*body)["threads"][0]["frames"]) pointsIntoImage |= frame.contains("imageIndex");
        EXPECT_TRUE(pointsIntoImage);

        // What the upload's selection makes of the folder: this one report.
        auto evidence = CrashReports::evidence(folder, static_cast<double>(::time(nullptr)), "1.6.1");
        ASSERT_TRUE(evidence.ok());
        ASSERT_EQ(evidence->size(), 1u);
        EXPECT_EQ(evidence->front(), record);
    }
}

// Only a crash adds a report, and each start prunes what the uploader would never read again.
TEST(CrashHandler, StartKeepsTheReportFolderBounded) {
    lumeno::testing::TemporaryDirectory home;
    const auto folder = home.path() / "Library/Logs/DiagnosticReports";
    std::filesystem::create_directories(folder);
    std::vector<std::string> reports;
    // The padded number makes the order of the names the order of i. The files are written moments
    // apart, so their ages say little until aged() changes them.
    for (int i = 0; i < 25; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "LumenoMac-2000-01-01-0000%02d-000-1.ips", i);
        reports.push_back(name);
        std::ofstream(folder / name) << "{}";
    }
    // These must survive: another program's report, a file that is no report, and a temporary file
    // young enough to be still in use.
    const std::vector<std::string> others = {"Other-2000-01-01-000000-000-1.ips", "LumenoMac-notes.txt",
                                             ".LumenoMac-7.ips.tmp"};
    for (const auto& name : others) std::ofstream(folder / name) << "{}";
    std::ofstream(folder / ".LumenoMac-8.ips.tmp") << "{";
    const auto aged = [&folder](const std::string& name, double seconds) {
        const auto when = static_cast<time_t>(static_cast<double>(::time(nullptr)) - seconds);
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), times, 0), 0);
    };
    aged(reports[24], 30 * 86400 + 60);  // the newest name, but 30 days old
    aged(reports[22], 29 * 86400);
    aged(".LumenoMac-8.ips.tmp", 120);    // left half written by a handler long gone

    int status = crashChild(folder, Crash::abort);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) left.insert(entry.path().filename().string());
    std::set<std::string> expected(others.begin(), others.end());
    // Number 24 goes for its age, which leaves 0 to 23. Of these the 19 highest names stay, 5 to
    // 23, and the new report makes 20. Number 22 stays at 29 days old while the fresh 0 to 4 go,
    // so the name and not the file time decides who is newest.
    for (int i = 5; i < 24; ++i) expected.insert(reports[static_cast<std::size_t>(i)]);
    for (const auto& name : expected) EXPECT_EQ(left.count(name), 1u) << name;
    // The count catches what should have gone but did not: 19 reports, 3 other files and the new
    // report make 23.
    EXPECT_EQ(left.size(), expected.size() + 1) << "one new report";
}
