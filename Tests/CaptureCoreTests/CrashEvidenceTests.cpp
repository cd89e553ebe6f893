#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include "CrashReports.h"
#include "DiagnosticEvidence.h"
#include "Json.h"
#include "TemporaryDirectory.h"

using namespace lumeno;
using nlohmann::json;

namespace {

// The time carries a fraction and a zone. Records hold it in UTC with whole seconds, so
// 14:05:09.1234 +0100 becomes 13:05:09Z.
const json header = {{"incident_id", "6A1F0C2E-1111-4222-8333-444455556666"},
                     {"app_version", "1.6.1"},
                     {"timestamp", "2025-03-07 14:05:09.1234 +0100"}};

// The process name is what makes the report count as one of the application; without it the result
// would be empty. Keys in extra are merged on top and replace a key of the same name.
json body(json extra = json::object()) {
    json value = {{"procName", "LumenoMac"}};
    value.update(extra);
    return value;
}

// The header must be compact because the first line feed ends it. The body may spread over several
// lines, which the indented dump makes sure is covered.
std::string report(const json& head, const json& content) { return Json::compact(head) + "\n" + content.dump(2); }

Fields parsed(const std::string& bytes) {
    auto result = DiagnosticEvidence::crash(bytes);
    EXPECT_TRUE(result.ok());
    // Returning an empty record after a failure avoids reading a value that does not exist, which
    // would end the whole run instead of one test.
    if (!result || !result->has_value()) {
        ADD_FAILURE() << "no record";
        return {};
    }
    // The first star unwraps the result and the second the optional inside it.
    return **result;
}

// Frames refer to these entries by position, so imageIndex 0 is LumenoMac and 1 is libc.so.6.
const json images = json::array({{{"name", "LumenoMac"}, {"uuid", "AAAA"}}, {{"name", "libc.so.6"}, {"uuid", "BBBB"}}});

}  // namespace

// The second thread is the triggered one, so the symbol x of the first must not appear. A frame
// joins image name, image uuid, symbol, symbol location and offset, and leaves out missing parts
// without a gap. The second frame has no symbol and therefore reads as name, uuid and 77.
TEST(CrashEvidence, FullReportFillsEveryKey) {
    json content = body({
        {"exception", {{"type", "EXC_CRASH"}, {"signal", "SIGABRT"}, {"message", "boom"}}},
        {"termination", {{"namespace", "SIGNAL"}, {"code", 6}}},
        {"usedImages", images},
        {"threads", json::array({{{"frames", json::array({{{"imageIndex", 1}, {"symbol", "x"}}})}},
                                 {{"triggered", true},
                                  {"frames", json::array({{{"imageIndex", 0}, {"symbol", "main"},
                                                           {"symbolLocation", 12}, {"imageOffset", 4096}},
                                                          {{"imageIndex", 1}, {"imageOffset", 77}}})}}})},
        {"lastExceptionBacktrace", json::array({{{"imageIndex", 0}, {"symbol", "thrower"}}})},
    });
    Fields record = parsed(report(header, content));
    Fields expected = {
        {"event", "crash_report"},
        {"session", "6A1F0C2E-1111-4222-8333-444455556666"},
        {"version", "1.6.1"},
        {"timestamp", "2025-03-07T13:05:09Z"},
        {"exception_type", "EXC_CRASH"},
        {"signal", "SIGABRT"},
        {"termination_namespace", "SIGNAL"},
        {"termination_code", "6"},
        {"frames", "LumenoMac \u00B7 AAAA \u00B7 main \u00B7 12 \u00B7 4096\nlibc.so.6 \u00B7 BBBB \u00B7 77"},
        {"exception_message", "boom"},
        {"exception_frames", "LumenoMac \u00B7 AAAA \u00B7 thrower"},
        {"exception_detail_status", "available"},
    };
    // Comparing the whole record also catches a key that should not be there, such as
    // application_info in a report without that section.
    EXPECT_EQ(record, expected);
}

// Each of these succeeds with an empty optional, which lets a caller pass over foreign files
// without treating them as failures.
TEST(CrashEvidence, NotAReportOfTheApplicationGivesNothing) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"no line feed", Json::compact(header)},
        {"other process", "{}\n" + Json::compact(json{{"procName", "Finder"}})},
        {"no process name", "{}\n{}"},
        {"process name not a string", "{}\n" + Json::compact(json{{"procName", 7}})},
        {"header not an object", "[1]\n" + Json::compact(body())},
        {"body not an object", "{}\n\"LumenoMac\""},
    };
    for (const auto& c : cases) {
        auto result = DiagnosticEvidence::crash(c.bytes);
        ASSERT_TRUE(result.ok()) << c.name;
        EXPECT_FALSE(result->has_value()) << c.name;
    }
}

TEST(CrashEvidence, InvalidJsonIsAnError) {
    // The first input breaks the header. The second has a complete body followed by one extra
    // brace, so the parser has to reject anything left over after the value.
    for (std::string bytes : {std::string("{oops\n{}"), "{}\n" + Json::compact(body()) + "}"}) {
        auto result = DiagnosticEvidence::crash(bytes);
        ASSERT_FALSE(result.ok()) << bytes;
        EXPECT_EQ(result.error().domain(), "NSCocoaErrorDomain");
        EXPECT_EQ(result.error().code(), 3840);
    }
}

// A report can be up to 5 MB: two million levels of nesting fit, and must not bring the parser down.
TEST(CrashEvidence, DeepNestingIsAnErrorNotACrash) {
    // Opening and closing brackets together take 4,000,000 bytes, which stays within the size
    // limit. A parser that calls itself for each level would run out of stack here.
    const std::size_t levels = 2000000;
    const std::string deep = std::string(levels, '[') + std::string(levels, ']');
    // The nesting is tried once inside the body and once as the header, since both parts go
    // through the parser.
    for (const std::string& bytes : {"{}\n{\"procName\":\"LumenoMac\",\"termination\":{\"code\":" + deep + "}}",
                                     deep + "\n" + Json::compact(body())}) {
        auto result = DiagnosticEvidence::crash(bytes);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code(), 3840);
    }
    // Ordinary nesting still reads.
    const std::string nested = std::string(100, '[') + std::string(100, ']');
    auto result = DiagnosticEvidence::crash("{}\n{\"procName\":\"LumenoMac\",\"termination\":{\"code\":" + nested + "}}");
    ASSERT_TRUE(result.ok() && result->has_value());
    // A termination code that is neither a number nor a string is kept as its JSON text, so the
    // record begins with the opening brackets.
    EXPECT_EQ((**result)["termination_code"].substr(0, 4), "[[[[");
}

TEST(CrashEvidence, KeysAndFramesTable) {
    struct Case {
        const char* name;
        json head;
        json content;
        Fields expected;  // keys that must hold these values; an empty value means "absent"
    };
    // Each row looks at the keys it lists and ignores the rest. An image index of 2 with two
    // images loses the name and uuid but keeps symbol, location and offset. A triggered value of 1
    // does not select a thread, since a real boolean is required. A backtrace given as a string is
    // copied to exception_frames, yet the detail status stays not_supplied. In the last row, 23:30
    // at -0130 is 01:00 UTC on the next day, which also moves the year.
    const std::vector<Case> cases = {
        {"bare report", json::object(), body(),
         {{"session", "unknown"}, {"version", "unknown"}, {"timestamp", ""}, {"exception_type", "unknown"},
          {"signal", "unknown"}, {"termination_namespace", "unknown"}, {"termination_code", "unknown"},
          {"frames", ""}, {"exception_detail_status", "not_supplied"}}},
        {"third thread triggered", header,
         body({{"threads", json::array({json::object(), {{"triggered", false}, {"frames", json::array({{{"symbol", "a"}}})}},
                                        {{"triggered", true}, {"frames", json::array({{{"symbol", "b"}}})}}})}}),
         {{"frames", "b"}}},
        {"triggered must be boolean true", header,
         body({{"threads", json::array({{{"triggered", 1}, {"frames", json::array({{{"symbol", "a"}}})}}})}}),
         {{"frames", ""}}},
        {"image index past the images", header,
         body({{"usedImages", images},
               {"threads", json::array({{{"triggered", true},
                                         {"frames", json::array({{{"imageIndex", 2}, {"symbol", "s"},
                                                                  {"symbolLocation", 3}, {"imageOffset", 9}}})}}})}}),
         {{"frames", "s \u00B7 3 \u00B7 9"}}},
        {"symbol and offset only", header,
         body({{"threads", json::array({{{"triggered", true},
                                         {"frames", json::array({{{"symbol", "main"}, {"imageOffset", 1234}}})}}})}}),
         {{"frames", "main \u00B7 1234"}}},
        {"termination code as text", header, body({{"termination", {{"code", "0xdead"}}}}),
         {{"termination_code", "0xdead"}}},
        {"termination code 15", header, body({{"termination", {{"namespace", "SIGNAL"}, {"code", 15}}}}),
         {{"termination_code", "15"}, {"termination_namespace", "SIGNAL"}}},
        {"exception of the wrong type", header, body({{"exception", "bad"}}), {{"exception_type", "unknown"}}},
        {"single asi string", header, body({{"asi", {{"libsystem_c.dylib", "abort() called"}}}}),
         {{"application_info", "libsystem_c.dylib: abort() called"}, {"exception_detail_status", "available"}}},
        {"asi in fixed image order, other images dropped", header,
         body({{"asi", {{"libobjc.A.dylib", json::array({"o"})}, {"AVFAudio", json::array({"a1", "a2"})},
                        {"Other", "x"}, {"LumenoMac", 5}}}}),
         {{"application_info", "AVFAudio: a1\nAVFAudio: a2\nlibobjc.A.dylib: o"}}},
        {"message alone is detail", header, body({{"exception", {{"message", "m"}}}}),
         {{"exception_message", "m"}, {"exception_detail_status", "available"}}},
        {"backtrace as a string", header, body({{"lastExceptionBacktrace", "one\ntwo"}}),
         {{"exception_frames", "one\ntwo"}, {"exception_detail_status", "not_supplied"}}},
        {"timestamp off the pattern kept", {{"timestamp", "2025-03-07T13:05:09Z"}}, body(),
         {{"timestamp", "2025-03-07T13:05:09Z"}}},
        {"negative zone", {{"timestamp", "2025-12-31 23:30:00.0000 -0130"}}, body(),
         {{"timestamp", "2026-01-01T01:00:00Z"}}},
    };
    for (const auto& c : cases) {
        Fields record = parsed(report(c.head, c.content));
        EXPECT_EQ(record.at("event"), "crash_report") << c.name;
        for (const auto& [key, value] : c.expected) {
            auto found = record.find(key);
            // The key has to exist even where the expected value is an empty string, as with the
            // timestamp and frames of the bare report.
            ASSERT_NE(found, record.end()) << c.name << ": " << key;
            EXPECT_EQ(found->second, value) << c.name << ": " << key;
        }
    }
    // These three keys are left out of the record altogether when the report has nothing for them,
    // unlike frames, which is then present but empty.
    Fields bare = parsed(report(json::object(), body()));
    for (const char* absent : {"exception_message", "exception_frames", "application_info"}) {
        EXPECT_EQ(bare.count(absent), 0u) << absent;
    }
}

TEST(CrashEvidence, ListsAreCutBeforeTheSanitizer) {
    json frames = json::array();
    // Frames with only a symbol are written as that symbol alone, which keeps the expected text
    // simple. Of the thirty, the first 24 are kept.
    for (int i = 0; i < 30; ++i) frames.push_back({{"symbol", "f" + std::to_string(i)}});
    json lines = json::array();
    for (int i = 0; i < 10; ++i) lines.push_back("line" + std::to_string(i));
    // The long first line shows the two limits working one after the other: the list is cut to its
    // first lines, then the joined text to 2048 characters. The prefix "LumenoMac: " takes 11 of
    // them, which leaves 2037 for the x characters.
    lines[0] = std::string(3000, 'x');
    Fields record = parsed(report(header, body({{"threads", json::array({{{"triggered", true}, {"frames", frames}}})},
                                                {"lastExceptionBacktrace", frames},
                                                {"asi", {{"LumenoMac", lines}}}})));
    std::string expectedFrames;
    for (int i = 0; i < 24; ++i) expectedFrames += (i ? "\n" : "") + std::string("f") + std::to_string(i);
    EXPECT_EQ(record.at("frames"), expectedFrames);
    EXPECT_EQ(record.at("exception_frames"), expectedFrames);
    // Eight lines of which the first alone fills the sanitizer's 2048 characters.
    EXPECT_EQ(record.at("application_info"), "LumenoMac: " + std::string(2048 - 11, 'x'));
}

TEST(CrashEvidence, RecordIsSanitized) {
    Fields record = parsed(report(header, body({{"exception", {{"message", "token=abc123 at /home/alice/x"}}}})));
    // The token with its value and the whole path are each replaced as one piece, and the word
    // between them survives.
    EXPECT_EQ(record.at("exception_message"), "[redacted] at [redacted]");
}

// ---- Selection of reports in the folder

namespace {

// This is 2027-01-15T08:00:00Z. File times are set relative to it, and the expected timestamps
// follow from it.
constexpr double now = 1'800'000'000.0;

struct ReportFolder {
    lumeno::testing::TemporaryDirectory dir;

    // The default time is one minute before now, so a file counts as recent unless a test says
    // otherwise.
    void write(const std::string& name, const std::string& bytes, double modified = now - 60) {
        auto path = dir.path() / name;
        // The temporary stream is closed at the end of this statement. That must happen before the
        // time is set, because a later flush would change the modification time again.
        std::ofstream(path, std::ios::binary) << bytes;
        setTime(name, modified);
    }
    void setTime(const std::string& name, double modified) {
        timeval times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
        // A fatal assertion is allowed here because the function returns void, but it leaves only
        // this function and the calling test goes on.
        ASSERT_EQ(::utimes((dir.path() / name).c_str(), times), 0);
    }
    // The incident becomes the session of the record, so a test can tell by name which file a
    // record came from.
    static std::string crashNamed(const std::string& incident) {
        return report({{"incident_id", incident}}, body());
    }
};

std::vector<std::string> sessions(const std::vector<Fields>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record.at("event") + ":" + record.at("session"));
    return out;
}

}  // namespace

TEST(CrashReportSelection, NewestTwentyOfTheApplicationOldestFirst) {
    ReportFolder folder;
    // Thirty files share one modification time, so the choice of the newest twenty can rest only
    // on their names. Numbers 20 to 39 remain, in ascending order.
    for (int i = 10; i < 40; ++i) {
        folder.write("LumenoMac-2025-03-" + std::to_string(i) + ".ips", ReportFolder::crashNamed(std::to_string(i)));
    }
    // These three names sort after all the valid ones, so each would take one of the twenty places
    // if the prefix and extension were not checked.
    folder.write("LumenoMac-2099.crash", ReportFolder::crashNamed("wrong extension"));
    folder.write("Other-2099.ips", ReportFolder::crashNamed("wrong prefix"));
    folder.write("LumenoMac-2099.ips.tmp", ReportFolder::crashNamed("unfinished"));
    auto records = CrashReports::evidence(folder.dir.path(), now, "1.6.1");
    ASSERT_TRUE(records.ok());
    std::vector<std::string> expected;
    for (int i = 20; i < 40; ++i) expected.push_back("crash_report:" + std::to_string(i));
    EXPECT_EQ(sessions(*records), expected);
}

TEST(CrashReportSelection, SkipsAndStandIns) {
    ReportFolder folder;
    folder.write("LumenoMac-1.ips", ReportFolder::crashNamed("fresh"));
    // The age limit is exclusive: a file of exactly maxAge is dropped, while the next one, a
    // second younger, is kept.
    folder.write("LumenoMac-2.ips", ReportFolder::crashNamed("old"), now - CrashReports::maxAge);
    folder.write("LumenoMac-3.ips", ReportFolder::crashNamed("just young enough"), now - CrashReports::maxAge + 1);
    folder.write("LumenoMac-4.ips", "{}\n" + Json::compact(json{{"procName", "Other"}}));
    folder.write("LumenoMac-5.ips", "{}\n{truncated", now - 100);
    // The padding alone is maxBytes long, so the file is over the limit by the size of the report.
    // Trailing spaces are valid in JSON, which leaves the size as the only reason to drop it.
    folder.write("LumenoMac-6.ips", ReportFolder::crashNamed("big") + std::string(CrashReports::maxBytes, ' '));
    folder.write("LumenoMac-7.ips", "no line feed");
    std::filesystem::create_directory(folder.dir.path() / "LumenoMac-8.ips");
    folder.setTime("LumenoMac-8.ips", now - 200);
    folder.write("LumenoMac-9.ips", ReportFolder::crashNamed("unreadable"), now - 300);
    ::chmod((folder.dir.path() / "LumenoMac-9.ips").c_str(), 0);
    bool root = ::geteuid() == 0;

    auto records = CrashReports::evidence(folder.dir.path(), now, "1.6.1");
    ASSERT_TRUE(records.ok());
    // Names sort by date, so the greatest name is the newest report and comes last.
    std::vector<std::string> expected = {"crash_report:fresh", "crash_report:just young enough",
                                         "crash_report_unreadable:LumenoMac-5", "crash_report_unreadable:LumenoMac-8"};
    // Root reads a file whatever its mode.
    expected.push_back(root ? "crash_report:unreadable" : "crash_report_unreadable:LumenoMac-9");
    EXPECT_EQ(sessions(*records), expected);

    // The pointer refers into records, which stays alive and unchanged until the end of the test.
    const Fields* truncated = nullptr;
    for (const auto& record : *records) {
        if (record.at("session") == "LumenoMac-5") truncated = &record;
    }
    ASSERT_NE(truncated, nullptr);
    // With no readable header, the version comes from the argument of evidence and the timestamp
    // from the modification time: 100 s before 08:00:00 is 07:58:20. The domain and code are those
    // of the parse error.
    EXPECT_EQ(*truncated, (Fields{{"event", "crash_report_unreadable"},
                                  {"session", "LumenoMac-5"},
                                  {"version", "1.6.1"},
                                  {"timestamp", "2027-01-15T07:58:20Z"},
                                  {"domain", "NSCocoaErrorDomain"},
                                  {"code", "3840"}}));
}

// A folder that does not exist counts as having no reports and is not an error.
TEST(CrashReportSelection, MissingFolderGivesNoEvidence) {
    lumeno::testing::TemporaryDirectory dir;
    auto records = CrashReports::evidence(dir.path() / "absent", now, "1.6.1");
    ASSERT_TRUE(records.ok());
    EXPECT_TRUE(records->empty());
}

TEST(CrashReportSelection, UnreadableAttributesFailTheCollection) {
    ReportFolder folder;
    // A dangling link is listed but has no attributes to read.
    std::filesystem::create_symlink(folder.dir.path() / "gone", folder.dir.path() / "LumenoMac-1.ips");
    auto records = CrashReports::evidence(folder.dir.path(), now, "1.6.1");
    ASSERT_FALSE(records.ok());
    EXPECT_EQ(records.error().domain(), Error::posixDomain);
    EXPECT_EQ(records.error().code(), ENOENT);
}
