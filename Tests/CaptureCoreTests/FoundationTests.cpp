/*
 * Checks the small building blocks one at a time: errors, identifiers, Base64, SHA-256, JSON,
 * text, timestamps and file writes. Each test feeds fixed or generated input straight to a
 * function and compares the exact result. Malformed text has to come back as an empty optional,
 * and a failed disk operation as a result carrying the errno. The tests share no state, and the
 * two that touch the disk each work in a temporary directory of their own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "AtomicFile.h"
#include "Base64.h"
#include "Error.h"
#include "Iso8601.h"
#include "Json.h"
#include "Sha256.h"
#include "TemporaryDirectory.h"
#include "Text.h"
#include "Uuid.h"

using namespace lumeno;

TEST(Error, CarriesDomainCodeAndTypedUserInformation) {
    Error inner = Error::make(Error::posixDomain, 54, "Connection reset by peer");
    Error outer("Lumeno", 409,
                {{Error::localizedDescriptionKey, "Busy"},
                 {Error::lumenoCodeKey, "stream_busy"},
                 {Error::underlyingErrorKey, inner},
                 {"retry_after", nlohmann::json(3)}});
    EXPECT_EQ(outer.localizedDescription(), "Busy");
    ASSERT_NE(outer.string(Error::lumenoCodeKey), nullptr);
    EXPECT_EQ(*outer.string(Error::lumenoCodeKey), "stream_busy");
    EXPECT_EQ(outer.string("retry_after"), nullptr);  // not a string
    EXPECT_EQ(outer.userInfo().at("retry_after").json()->get<int>(), 3);
    // The inner error travels as one more user-information entry, so an error built without that
    // entry returns null here.
    ASSERT_NE(outer.underlying(), nullptr);
    EXPECT_EQ(*outer.underlying(), inner);
    EXPECT_EQ(inner.underlying(), nullptr);
    // A JSON string is a string, however it came in.
    Error fromJson("Lumeno", 1, {{"k", nlohmann::json("v")}});
    ASSERT_NE(fromJson.string("k"), nullptr);
    EXPECT_EQ(*fromJson.string("k"), "v");
}

TEST(Error, GenericDescriptionWhenNoneIsGiven) {
    // With no user information the text is put together from the domain and the code. The
    // apostrophe is U+2019, so a plain ASCII one would not match.
    EXPECT_EQ(Error("LumenoAudio", 4).localizedDescription(),
              "The operation couldn\u2019t be completed. (LumenoAudio error 4.)");
}

TEST(Uuid, RandomCanonicalUpperCaseAndParsable) {
    // The fixed 4 marks a random (version 4) UUID, and the digit after the next hyphen must be 8,
    // 9, A or B because its top two bits hold the variant.
    std::regex canonical("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto text = Uuid::random().string();
        EXPECT_TRUE(std::regex_match(text, canonical)) << text;
        seen.insert(text);
        EXPECT_EQ(Uuid::parse(text)->string(), text);
    }
    EXPECT_EQ(seen.size(), 200u);
    // Lower-case input is accepted but comes out in upper case, so the same identifier always
    // compares equal as text.
    EXPECT_EQ(Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // In turn: empty, hyphens left out, a G that is no hex digit, and a plus sign where a hyphen
    // belongs.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
                            "E621E1F8-C36C-495A-93FC+0C247A3E6E5F"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}

TEST(Base64, RoundTripsAndRejectsMalformedText) {
    struct Case {
        std::string plain, encoded;
    };
    // One, two and three input bytes give two, one and no padding characters. The last case starts
    // with a zero byte, so its length is passed explicitly; otherwise the string would end before
    // its first byte.
    for (const auto& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                          Case{std::string("\x00\xff\x10", 3), "AP8Q"}}) {
        EXPECT_EQ(Base64::encode(c.plain), c.encoded);
        EXPECT_EQ(Base64::decode(c.encoded), c.plain);
        // Appending must keep what the text already holds, here the start of a JSON object.
        std::string text = "{\"";
        Base64::append(text, c.plain);
        EXPECT_EQ(text, "{\"" + c.encoded);
    }
    // Wrong lengths, a character outside the alphabet, and padding at the start or in the middle
    // are all refused, rather than decoded up to the bad spot.
    for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zg=="}) EXPECT_FALSE(Base64::decode(bad)) << bad;
    std::string large(5 * 1024 * 1024 + 7, '\0');
    // 31 is odd, so the pattern runs through all 256 byte values before it repeats.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31);
    EXPECT_EQ(Base64::decode(Base64::encode(large)), large);
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(Sha256::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256::hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Json, CompactSortedAndTolerantOfBadBytes) {
    nlohmann::json value = {{"zeta", 1}, {"alpha", {{"y", true}, {"b", nullptr}}}, {"mid", "caf\u00e9"}};
    EXPECT_EQ(Json::compact(value), R"({"alpha":{"b":null,"y":true},"mid":"café","zeta":1})");
    // A byte that is not valid UTF-8 becomes U+FFFD, written EF BF BD, where the library's default
    // would be to throw.
    EXPECT_EQ(Json::compact(nlohmann::json("a\xff")), "\"a\xEF\xBF\xBD\"");
    EXPECT_FALSE(Json::parse("{\"a\":"));
    EXPECT_FALSE(Json::parse(""));
    EXPECT_EQ((*Json::parse(R"({"a":[1,2]})"))["a"][1], 2);
}

TEST(Text, CountsAndCutsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        std::size_t length;
        std::size_t cut;
        std::string prefix;
    };
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character
    const std::string flag = "\U0001F1E9\U0001F1EA";                              // one character
    const std::string accented = "e\u0301";                                      // one character
    // The cut may lie past the end, as in the empty case. Each invalid byte counts as one
    // character, so "a", FF, FE, "b" has length 4. That literal is split because "\xfeb" would be
    // read as a single hex escape. A CR LF pair counts once.
    for (const auto& c : {
             Case{"", 0, 3, ""},
             Case{"abc", 3, 2, "ab"},
             Case{family + flag + accented + "x", 4, 3, family + flag + accented},
             Case{accented + accented, 2, 1, accented},
             Case{"a\xff\xfe" "b", 4, 2, "a\xff"},
             Case{"\r\n\r\n", 2, 1, "\r\n"},
         }) {
        EXPECT_EQ(Text::length(c.text), c.length) << c.text;
        EXPECT_EQ(Text::prefix(c.text, c.cut), c.prefix) << c.text;
        EXPECT_EQ(Text::prefix(c.text, 100), c.text);
        EXPECT_EQ(Text::prefix(c.text, 0), "");
    }
}

TEST(Iso8601, FormatsAndParsesUtc) {
    EXPECT_EQ(Iso8601::format(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(Iso8601::format(1'781'491'976.1239), "2026-06-15T02:52:56Z");
    EXPECT_EQ(Iso8601::format(1'781'491'976.1239, true), "2026-06-15T02:52:56.123Z");
    // Fractions are cut off, not rounded: .9999 stays .999 instead of carrying into second 57.
    EXPECT_EQ(Iso8601::format(1'781'491'976.9999, true), "2026-06-15T02:52:56.999Z");
    EXPECT_DOUBLE_EQ(*Iso8601::parse("2026-06-15T02:52:56Z"), 1'781'491'976.0);
    EXPECT_NEAR(*Iso8601::parse("2026-06-15T02:52:56.250Z"), 1'781'491'976.25, 1e-6);
    // The T, the Z, a month in range and digits after a decimal point are required, and nothing
    // may follow the Z.
    for (const char* bad : {"", "2026-06-15 02:52:56Z", "2026-06-15T02:52:56", "2026-13-15T02:52:56Z",
                            "2026-06-15T02:52:56.Z", "2026-06-15T02:52:56Zjunk"}) {
        EXPECT_FALSE(Iso8601::parse(bad)) << bad;
    }
}

TEST(AtomicFile, ReplacesWholeFileWithRequestedPermissions) {
    lumeno::testing::TemporaryDirectory dir;
    auto folder = dir.path() / "a" / "b";
    ASSERT_TRUE(AtomicFile::ensureDirectory(folder, 0700).ok());
    struct stat st{};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // The mask keeps the permission and special bits and drops the file type, which st_mode also
    // holds.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    auto file = folder / "state.json";
    ASSERT_TRUE(AtomicFile::write(file, "first", 0600).ok());
    ASSERT_TRUE(AtomicFile::write(file, "second", 0600).ok());
    std::ifstream in(file);
    std::string contents((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(contents, "second");
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(AtomicFile, ReportsFailuresAsPosixErrors) {
    lumeno::testing::TemporaryDirectory dir;
    auto blocker = dir.path() / "file";
    ASSERT_TRUE(AtomicFile::write(blocker, "x").ok());
    // A regular file stands where a folder is needed, so the system reports ENOTDIR.
    auto result = AtomicFile::write(blocker / "inside", "y");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain(), Error::posixDomain);
    EXPECT_EQ(result.error().code(), ENOTDIR);
    // Here the requested folder is itself an existing file, which must fail too instead of passing
    // as already present.
    auto folder = AtomicFile::ensureDirectory(blocker);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().code(), ENOTDIR);
}
