#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "platform/secret_protector.h"
#include "tests/peers/peers.h"

namespace kelvora {
namespace {

unsigned modeOf(const std::string& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST(FileKeyProtector, RoundTripsAndHidesThePlainText) {
    peers::TempDir dir;
    FileKeyProtector p(dir.file("keys/secret.key"));
    const std::vector<std::string> plains = {
        "", "dt_3f9a1c", "şifre-ğüİı", std::string("a\0b\xff", 4), std::string(10000, 'x')};
    for (const auto& plain : plains) {
        auto blob = p.protect(plain);
        ASSERT_TRUE(blob) << blob.error().message;
        EXPECT_TRUE(looksProtected(*blob));
        if (plain.size() > 3) {
            EXPECT_EQ(blob->find(plain), std::string::npos);
        }
        auto back = p.unprotect(*blob);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, plain);
    }
    EXPECT_NE(*p.protect("same"), *p.protect("same")) << "each blob has its own nonce";

    // A later start (a new protector over the same key file) reads what the earlier one wrote.
    auto blob = p.protect("persisted");
    FileKeyProtector later(dir.file("keys/secret.key"));
    EXPECT_EQ(later.unprotect(*blob).value_or("?"), "persisted");
}

TEST(FileKeyProtector, KeyFileIsOwnerOnlyAndMadeOnlyByProtect) {
    peers::TempDir dir;
    std::string keyFile = dir.file("keys/secret.key");
    FileKeyProtector p(keyFile);
    FileKeyProtector other(dir.file("other/secret.key"));
    auto foreign = other.protect("x");
    ASSERT_TRUE(foreign);

    EXPECT_FALSE(p.unprotect(*foreign));
    EXPECT_FALSE(fileExists(keyFile)) << "unprotect must never create a key";

    ASSERT_TRUE(p.protect("x"));
    EXPECT_EQ(modeOf(keyFile), 0600u);
    EXPECT_EQ(modeOf(dir.file("keys")), 0700u);
    EXPECT_EQ(readFile(keyFile).value_or("").size(), 32u);
}

TEST(FileKeyProtector, RefusesForeignDamagedAndPlainInput) {
    peers::TempDir dir;
    FileKeyProtector mine(dir.file("mine.key"));
    FileKeyProtector theirs(dir.file("theirs.key"));
    auto blob = mine.protect("device-token");
    ASSERT_TRUE(blob);
    ASSERT_TRUE(theirs.protect("their own"));

    auto foreign = theirs.unprotect(*blob);
    ASSERT_FALSE(foreign) << "another user's key must not open it";
    EXPECT_TRUE(looksProtected(*blob)) << "yet it is still recognised as protected";

    struct Case {
        const char* name;
        std::string input;
    };
    std::string flippedBody = *blob;
    flippedBody[kProtectedHeader.size() + 13] ^= 1;
    std::string flippedTag = *blob;
    flippedTag.back() ^= 1;
    std::string otherHeader = *blob;
    otherHeader[0] = 'X';
    const std::vector<Case> cases = {
        {"cipher text changed", flippedBody},
        {"tag changed", flippedTag},
        {"header changed", otherHeader},
        {"cut short", blob->substr(0, kProtectedHeader.size() + 20)},
        {"header only", std::string(kProtectedHeader)},
        {"plain text", "plain-workspace-key"},
        {"empty", ""},
    };
    for (const auto& c : cases) EXPECT_FALSE(mine.unprotect(c.input)) << c.name;
}

TEST(FileKeyProtector, DamagedKeyFileIsNeverReplaced) {
    peers::TempDir dir;
    std::string keyFile = dir.file("secret.key");
    ASSERT_TRUE(writeFileAtomic(keyFile, "short"));
    FileKeyProtector p(keyFile);
    EXPECT_FALSE(p.protect("x")) << "a new key would orphan every stored secret";
    EXPECT_EQ(readFile(keyFile).value_or(""), "short");
    FileKeyProtector none("");
    EXPECT_FALSE(none.protect("x"));
}

TEST(FileKeyProtector, AFifoInTheKeyFilesPlaceIsRefusedAtOnce) {
    peers::TempDir dir;
    const std::string keyFile = dir.file("key");
    ASSERT_EQ(::mkfifo(keyFile.c_str(), 0600), 0);
    FileKeyProtector p(keyFile);
    auto r = p.protect("secret");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "anahtar dosyası okunamadı: düzenli bir dosya değil");
}

TEST(FileKeyProtector, RacingFirstUsersAgreeOnOneKey) {
    peers::TempDir dir;
    std::string keyFile = dir.file("keys/secret.key");
    std::vector<std::string> blobs(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < blobs.size(); ++i)
        threads.emplace_back([&, i] {
            FileKeyProtector p(keyFile);
            blobs[i] = p.protect("v" + std::to_string(i)).value_or("");
        });
    for (auto& t : threads) t.join();
    FileKeyProtector reader(keyFile);
    for (size_t i = 0; i < blobs.size(); ++i)
        EXPECT_EQ(reader.unprotect(blobs[i]).value_or("?"), "v" + std::to_string(i));
}

TEST(FileKeyProtector, UserKeyLivesInTheDataFolder) {
    peers::TempDir dir;
    std::string oldData = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
    std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
    EXPECT_EQ(defaultSecretKeyFile(), dir.file("data") + "/KelvoraAgent-keys/secret.key");
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    setenv("HOME", dir.path().c_str(), 1);
    EXPECT_EQ(defaultSecretKeyFile(), dir.path() + "/.local/share/KelvoraAgent-keys/secret.key");
    if (oldData.empty()) unsetenv("XDG_DATA_HOME"); else setenv("XDG_DATA_HOME", oldData.c_str(), 1);
    setenv("HOME", oldHome.c_str(), 1);
}

TEST(FakeSecretProtector, BehavesLikeAnotherUsersProtector) {
    FakeSecretProtector alice("alice"), bob("bob");
    auto blob = alice.protect("tok");
    ASSERT_TRUE(blob);
    EXPECT_TRUE(looksProtected(*blob));
    EXPECT_EQ(blob->find("tok"), std::string::npos);
    EXPECT_EQ(alice.unprotect(*blob).value_or("?"), "tok");
    EXPECT_FALSE(bob.unprotect(*blob));
    EXPECT_FALSE(alice.unprotect("tok"));
    alice.setFailing(true);
    EXPECT_FALSE(alice.protect("tok"));
}

TEST(LooksProtected, OnlyTheHeaderCounts) {
    EXPECT_TRUE(looksProtected(std::string(kProtectedHeader) + "rest"));
    EXPECT_FALSE(looksProtected("KVSEC"));
    EXPECT_FALSE(looksProtected(""));
    EXPECT_FALSE(looksProtected("dt_plain_token"));
}

}  // namespace
}  // namespace kelvora
