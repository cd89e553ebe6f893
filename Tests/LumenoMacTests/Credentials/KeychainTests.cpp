/*
 * Checks how Keychain divides one token between a secret store and a file store, and how
 * FileCredentialStore treats names, raw bytes and links. The Keychain tests build a Fixture whose
 * in-memory store and folder outlive the Keychain objects made from it, so a second f.keychain()
 * acts as the next run over the same data. Flags on the memory store make it answer, fail or stay
 * silent, and a test may flip them between calls. Outcomes are read from the returned token, the
 * stored items, the file on disk and the log lines.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Credentials/FileCredentialStore.h"
#include "Credentials/Keychain.h"
#include "TemporaryDirectory.h"

namespace lumeno {
namespace {

// A store that keeps secrets in memory and can be told not to answer.
class MemoryStore final : public CredentialStore {
public:
    // False gives an immediate error, while silent gives noAnswer. The tests expect Keychain to
    // stop asking after the first, but to ask again within the run after the second.
    bool answersReads = true;
    bool answersWrites = true;
    // There, but not answering within the wait (a keyring waiting for its password).
    bool silent = false;
    std::map<std::string, std::string> items;
    // Raised before the flags are looked at, so failed and unanswered reads count too.
    int reads = 0;

    std::string description() const override { return "Secret Service"; }
    Result<std::optional<std::string>> read(const std::string& service) override {
        ++reads;
        if (silent) return CredentialStore::noAnswer("The Secret Service did not answer within 5 s");
        if (!answersReads) return Error::make("QtKeychain", 5, "No backend");
        auto it = items.find(service);
        // A missing item is a success holding nullopt, not an error, which lets the caller tell
        // "no token yet" from "store unusable".
        return it == items.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
    }
    Status write(const std::string& service, const std::string& secret) override {
        if (silent) return CredentialStore::noAnswer("The Secret Service did not answer within 5 s");
        if (!answersWrites) return Error::make("QtKeychain", 7, "Locked");
        items[service] = secret;
        return Ok{};
    }
    Status remove(const std::string& service) override {
        // Erasing a key that is not there does nothing, so removing twice succeeds. The flags have
        // no effect here.
        items.erase(service);
        return Ok{};
    }
};

constexpr const char* service = "app.lumeno.Test";

// The order of members matters: home must exist before file takes its path from it. The log
// callback holds this, so the Fixture must stay in place and outlive the Keychains it hands out.
struct Fixture {
    testing::TemporaryDirectory home;
    std::shared_ptr<MemoryStore> secrets = std::make_shared<MemoryStore>();
    std::shared_ptr<FileCredentialStore> file = std::make_shared<FileCredentialStore>(home.path() / "credentials");
    std::vector<std::string> log;

    Keychain keychain() {
        return Keychain(service, secrets, file, [this](const std::string& line) { log.push_back(line); });
    }
    std::filesystem::path tokenFile() const { return home.path() / "credentials" / service; }
};

TEST(Keychain, SecretServiceKeepsOneItemWithTheLastValue) {
    Fixture f;
    auto keychain = f.keychain();
    EXPECT_FALSE(keychain.load());
    keychain.save("first");
    keychain.save("second");
    EXPECT_EQ(keychain.load(), "second");
    EXPECT_EQ(f.secrets->items.size(), 1u);
    EXPECT_EQ(f.secrets->items[service], "second");
    EXPECT_FALSE(std::filesystem::exists(f.tokenFile()));
    // Four calls have been made by now, but the choice of store is logged once.
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_EQ(f.log[0], "Device token store: Secret Service");
    // A second instance (the next run) finds the token.
    EXPECT_EQ(f.keychain().load(), "second");
}

TEST(Keychain, FallsBackToAFileWhenNoSecretServiceAnswers) {
    Fixture f;
    f.secrets->answersReads = false;
    f.secrets->answersWrites = false;
    auto keychain = f.keychain();
    EXPECT_FALSE(keychain.load());
    keychain.save("first");
    keychain.save("second");
    EXPECT_EQ(keychain.load(), "second");
    EXPECT_EQ(f.secrets->reads, 1);  // asked once, then left alone
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_NE(f.log[0].find("file " + (f.home.path() / "credentials").string()), std::string::npos) << f.log[0];
    EXPECT_NE(f.log[0].find("no Secret Service answered"), std::string::npos) << f.log[0];

    struct stat st{};
    ASSERT_EQ(::stat(f.tokenFile().c_str(), &st), 0);
    // The mask 07777 drops the file type and keeps setuid, setgid and sticky beside the permission
    // bits, so the mode must be exactly owner read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(f.tokenFile().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::ifstream in(f.tokenFile(), std::ios::binary);
    // Reads the raw bytes, so even an added newline would fail the comparison.
    std::string contents((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(contents, "second");
    EXPECT_EQ(f.keychain().load(), "second");
}

TEST(Keychain, AKeyringThatReadsButCannotStoreFallsBack) {
    Fixture f;
    // Reads still succeed and find nothing, so the fault first shows when save tries to write.
    f.secrets->answersWrites = false;
    auto keychain = f.keychain();
    keychain.save("token");
    EXPECT_EQ(keychain.load(), "token");
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_NE(f.log[0].find("did not store the token"), std::string::npos) << f.log[0];
    // The next run, with the keyring still unable to store, still finds the token.
    EXPECT_EQ(f.keychain().load(), "token");
}

TEST(Keychain, ATokenFromTheFileMovesIntoTheSecretServiceOnTheNextSave) {
    Fixture f;
    // Written straight to the file store, as if an earlier run had fallen back to it.
    ASSERT_TRUE(f.file->write(service, "old").ok());
    auto keychain = f.keychain();
    EXPECT_EQ(keychain.load(), "old");
    keychain.save("new");
    EXPECT_EQ(f.secrets->items[service], "new");
    EXPECT_FALSE(std::filesystem::exists(f.tokenFile()));
    EXPECT_EQ(keychain.load(), "new");
}

// A keyring that is slow to answer at launch is not given up for the run, and its older item never
// hides a token saved meanwhile.
TEST(Keychain, AnOldKeyringItemNeverHidesANewerToken) {
    Fixture f;
    f.secrets->items[service] = "old";
    f.secrets->silent = true;
    {
        // The inner block ends this Keychain before the store starts to answer, so the later calls
        // begin with no memory of the silent run.
        auto keychain = f.keychain();
        (void)keychain.load();
        keychain.save("new");
        EXPECT_EQ(keychain.load(), "new");
        ASSERT_EQ(f.log.size(), 1u);
        EXPECT_NE(f.log[0].find("until the Secret Service answers"), std::string::npos) << f.log[0];
    }
    // The next run, the keyring answers: the newer token wins and moves into it.
    f.secrets->silent = false;
    // The keyring holds "old" and the file "new" here. No save follows, so load itself must prefer
    // the file, copy its token over and delete the file.
    EXPECT_EQ(f.keychain().load(), "new");
    EXPECT_EQ(f.secrets->items[service], "new");
    EXPECT_FALSE(std::filesystem::exists(f.tokenFile()));
    EXPECT_EQ(f.keychain().load(), "new");
}

TEST(Keychain, ASlowKeyringIsAskedAgainWithinTheRun) {
    Fixture f;
    f.secrets->silent = true;
    auto keychain = f.keychain();
    EXPECT_FALSE(keychain.load());
    keychain.save("first");
    // count is used because operator[] would insert an empty item and change the store under test.
    EXPECT_EQ(f.secrets->items.count(service), 0u);
    // Once it answers, the next save goes to the keyring and the file copy goes.
    f.secrets->silent = false;
    keychain.save("second");
    EXPECT_EQ(f.secrets->items[service], "second");
    EXPECT_FALSE(std::filesystem::exists(f.tokenFile()));
    EXPECT_EQ(keychain.load(), "second");
    // One line for the file while the keyring was silent, one for the switch to the keyring.
    ASSERT_EQ(f.log.size(), 2u);
    EXPECT_EQ(f.log[1], "Device token store: Secret Service");
}

TEST(Keychain, DataThatIsNotUtf8IsNoToken) {
    Fixture f;
    // Each value breaks UTF-8 in its own way: bytes that cannot start a character, a sequence cut
    // short, an encoded surrogate and an overlong form.
    for (const std::string& bad : {std::string("\xff\xfe"), std::string("ab\xc3"), std::string("\xed\xa0\x80"),
                                  std::string("\xc0\xaf")}) {
        f.secrets->items[service] = bad;
        EXPECT_FALSE(f.keychain().load());
    }
    f.secrets->items[service] = "caf\xc3\xa9 \xf0\x9f\x8e\x99";
    EXPECT_EQ(f.keychain().load(), "caf\xc3\xa9 \xf0\x9f\x8e\x99");
}

TEST(FileCredentialStore, ReadsWritesAndRemoves) {
    testing::TemporaryDirectory dir;
    // Neither folder exists yet, so the first read must cope with that and write must create both.
    FileCredentialStore store(dir.path() / "a" / "b");
    EXPECT_EQ(store.read("svc").value(), std::nullopt);
    // The explicit length keeps the zero byte; built from the bare literal, the string would end
    // after "x".
    ASSERT_TRUE(store.write("svc", std::string("x\0y", 3)).ok());
    EXPECT_EQ(store.read("svc").value(), std::string("x\0y", 3));
    ASSERT_TRUE(store.remove("svc").ok());
    ASSERT_TRUE(store.remove("svc").ok());
    EXPECT_EQ(store.read("svc").value(), std::nullopt);
}

TEST(FileCredentialStore, RefusesNamesOutsideItsFolderAndLinks) {
    testing::TemporaryDirectory dir;
    FileCredentialStore store(dir.path());
    // These would lead to the folder itself, its parent, a sibling or a subfolder, never to a file
    // directly inside the folder.
    for (const char* name : {"", ".", "..", "../escape", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(store.write(name, "x").ok());
        EXPECT_FALSE(store.read(name).ok());
    }
    std::ofstream(dir.path() / "target") << "secret elsewhere";
    std::filesystem::create_symlink(dir.path() / "target", dir.path() / "linked");
    // The target is an ordinary file in the same folder, so the refusal has to come from the link
    // itself.
    EXPECT_FALSE(store.read("linked").ok());
}

}  // namespace
}  // namespace lumeno
