/*
 * Tests the service at its edges: malformed HTTP, sound files on disk, command-line options, and
 * the built executable and start script as separate processes. The HTTP test runs the service
 * in-process through RunningService, while the last two launch it, read its coordinates from a
 * pipe and build a ServiceClient from them. Both of those end by sending SIGTERM and confirming
 * that the service is gone.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "Json.h"
#include "LocalServiceOptions.h"
#include "ServiceClient.h"
#include "WaveFile.h"

extern char** environ;

namespace lumeno::testing {
namespace {

TEST(Robustness, BadRequestsGetAClear4xxAndTheServiceKeepsServing) {
    RunningService running;
    auto client = running.client();
    auto token = running.connectDevice();
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::optional<std::string> body;
        unsigned status;
        const char* code;
    };
    // An array is valid JSON but not an object, and still counts as invalid_json; an object with a
    // wrongly typed field is invalid_request. The last body is 1048577 bytes, one more than 1 MiB.
    const std::vector<Case> cases = {
        {"not JSON", "POST", "/api/devices/start", "{\"device_name\":", 400, "invalid_json"},
        {"empty body", "POST", "/api/devices/start", std::nullopt, 400, "invalid_json"},
        {"array", "POST", "/api/devices/start", "[]", 400, "invalid_json"},
        {"wrong type", "POST", "/api/devices/start", R"({"device_name":true})", 400, "invalid_request"},
        {"unknown path", "GET", "/api/nothing", std::nullopt, 404, "not_found"},
        {"wrong method", "DELETE", "/api/devices/start", std::nullopt, 405, "method_not_allowed"},
        {"too large", "POST", "/api/devices/start", std::string((1 << 20) + 1, 'x'), 413, "payload_too_large"},
    };
    for (const auto& test : cases) {
        auto answer = client.request(test.method, test.target, test.body, {{"Authorization", "Bearer " + token}});
        EXPECT_EQ(answer.status, test.status) << test.name;
        EXPECT_EQ(answer.json()["code"], test.code) << test.name;
        EXPECT_TRUE(answer.json()["error"].is_string()) << test.name;
    }
    EXPECT_EQ(client.request("DELETE", "/api/devices/start").headers["Allow"], "POST");
    EXPECT_NE(client.raw("NONSENSE\r\n\r\n").find("HTTP/1.1 400"), std::string::npos);
    EXPECT_NE(
        client.raw("GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'a') + "\r\n\r\n").find("HTTP/1.1 431"),
        std::string::npos);
    EXPECT_EQ(client.json("POST", "/api/devices/start", {{"device_name", "Still here"}}).status, 200u);
}

TEST(Robustness, WaveFilesStayValidAfterEveryAppend) {
    TemporaryDirectory folder;
    auto path = folder.path() / "audio.wav";
    ASSERT_TRUE(WaveFile::append(path, std::string("\x01\x02", 2)));
    ASSERT_TRUE(WaveFile::append(path, std::string("\x03\x04\x05\x06", 4)));
    auto samples = WaveFile::readSamples(path);
    ASSERT_TRUE(samples);
    // The samples come back without the file header, joined in append order: 2 + 4 = 6 bytes.
    EXPECT_EQ(*samples, std::string("\x01\x02\x03\x04\x05\x06", 6));
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // it is read. It begins with RIFF, so looking at the first four bytes is not enough to refuse
    // it.
    std::ofstream(folder.path() / "other.wav") << "RIFF nonsense";
    EXPECT_FALSE(WaveFile::readSamples(folder.path() / "other.wav"));
}

TEST(Robustness, CommandLine) {
    EXPECT_FALSE(LocalServiceOptions::parse({}));
    EXPECT_FALSE(LocalServiceOptions::parse({"--state"}));
    EXPECT_FALSE(LocalServiceOptions::parse({"--state", "s", "--port", "70000"}));
    EXPECT_FALSE(LocalServiceOptions::parse({"--state", "s", "--cert", "c"}));
    EXPECT_FALSE(LocalServiceOptions::parse({"--state", "s", "--frobnicate"}));
    auto options =
        LocalServiceOptions::parse({"--state", "s", "--port", "8443", "--auto-approve", "--lease-seconds", "5"});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->port, 8443);
    EXPECT_TRUE(options->autoApprove);
    EXPECT_EQ(options->leaseSeconds, 5);
}

// Starts a program with its standard output on a pipe; returns the pid and the read end.
std::pair<pid_t, FILE*> spawn(const std::vector<std::string>& arguments) {
    int pipeEnds[2];
    // Both failure paths return a pid of -1 and no stream, so callers must check the pid before
    // reading.
    if (pipe(pipeEnds) != 0) return {-1, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the write end becomes standard output, and the read end is closed so that it
    // stays with the parent.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    std::vector<char*> argv;
    // posix_spawn wants char* entries but does not change them. They point into arguments, which
    // outlives the call; the list must not be empty, as argv[0] is the program's path and PATH is
    // not searched.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end, or reading would never reach end of file
    // after the child exits.
    close(pipeEnds[1]);
    if (failed != 0) {
        close(pipeEnds[0]);
        return {-1, nullptr};
    }
    // The caller now owns both: fclose the stream and waitpid the process.
    return {pid, fdopen(pipeEnds[0], "r")};
}

TEST(Robustness, TheExecutablePrintsWhereItIsAndServesUntilTerminated) {
    TemporaryDirectory folder;
    auto [pid, out] = spawn({LOCAL_SERVICE_EXECUTABLE, "--state", (folder.path() / "state").string()});
    ASSERT_GT(pid, 0);
    char line[4096] = {};
    ASSERT_NE(fgets(line, sizeof line, out), nullptr);
    auto banner = Json::parse(line);
    ASSERT_TRUE(banner) << line;
    auto origin = (*banner)["origin"].get<std::string>();
    EXPECT_EQ(origin.rfind("https://127.0.0.1:", 0), 0u);
    EXPECT_EQ((*banner)["ca_file"], (folder.path() / "state" / "ca.pem").string());
    EXPECT_EQ((*banner)["pid"], pid);

    ServiceClient client(origin, (*banner)["ca_file"].get<std::string>(),
                         (*banner)["control_token"].get<std::string>());
    EXPECT_EQ(client.json("POST", "/api/devices/start", {{"device_name", "Box"}}).status, 200u);

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WIFEXITED is false for a process killed by the signal, so SIGTERM has to lead to an orderly
    // exit with code 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    fclose(out);
}

TEST(Robustness, TheStartScriptExportsTheServiceCoordinates) {
    TemporaryDirectory folder;
    auto state = (folder.path() / "state").string();
    // The script is sourced, not run, so its exported variables reach the printf in the same
    // shell; && skips the printf if the script fails.
    auto command = std::string("LUMENO_LOCAL_SERVICE_BIN=") + LOCAL_SERVICE_EXECUTABLE + " bash -c 'source " +
                   LOCAL_SERVICE_SCRIPT + " --state " + state +
                   " && printf \"%s\\n%s\\n%s\\n%s\\n\" \"$LUMENO_BASE_URL\" \"$LUMENO_CA_FILE\" "
                   "\"$LUMENO_LOCAL_SERVICE_CONTROL_TOKEN\" \"$LUMENO_LOCAL_SERVICE_PID\"'";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::vector<std::string> values;
    char line[4096];
    // This loop ends when no process holds the pipe's write end, so it would hang if the
    // background service kept the inherited standard output.
    while (fgets(line, sizeof line, out)) {
        std::string value(line);
        if (!value.empty() && value.back() == '\n') value.pop_back();
        values.push_back(value);
    }
    EXPECT_EQ(pclose(out), 0);
    ASSERT_EQ(values.size(), 4u);
    pid_t pid = std::stoi(values[3]);
    ServiceClient client(values[0], values[1], values[2]);
    EXPECT_EQ(client.controlState()["state_dir"], state);
    kill(pid, SIGTERM);
    // The service is not a child of this process, so waitpid cannot be used. Once it is gone,
    // requests fail to connect and leave status at 0.
    EXPECT_TRUE(eventually([&] { return client.request("GET", "/client-version.json").status == 0; }));
}

}  // namespace
}  // namespace lumeno::testing
