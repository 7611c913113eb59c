// The product reads the cipher key from the installation's key file; runs in the sandbox.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Paths.h"
#include "zvcrypto.h"

namespace {

namespace fs = std::filesystem;

const std::string kKey("0123456789abcdef", 16);

class KeyFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* inner = std::getenv("ZANVO_SANDBOX_INNER");
        if (inner == nullptr || std::string(inner) != "1") {
            GTEST_SKIP() << "writes the real key file: run inside the sandbox";
        }
        fs::remove_all(ZANVO::Paths::kCredentialKeyFile);
    }

    static void WriteKeyFile(const std::string& content) {
        std::ofstream out(ZANVO::Paths::kCredentialKeyFile, std::ios::binary);
        out << content;
    }
};

TEST_F(KeyFileTest, KeyFile_SixteenBytesAsTheyAre) {
    WriteKeyFile(kKey);
    const std::string stored = FastCryptor(kKey).encrypten("secret");
    EXPECT_EQ(FastCryptor().decrypten(stored), "secret");
    EXPECT_EQ(FastCryptor().encrypten("secret"), stored);
}

TEST_F(KeyFileTest, KeyFile_MissingOrUnusable_NothingDeciphers) {
    const std::string stored = FastCryptor(kKey).encrypten("secret");
    const struct {
        const char* name;
        std::function<void()> prepare;
    } cases[] = {
        {"missing", [] {}},
        {"empty", [] { WriteKeyFile(""); }},
        {"short", [] { WriteKeyFile(kKey.substr(0, 15)); }},
        {"long", [] { WriteKeyFile(kKey + "\n"); }},
        {"directory", [] { fs::create_directory(ZANVO::Paths::kCredentialKeyFile); }},
    };
    for (const auto& c : cases) {
        fs::remove_all(ZANVO::Paths::kCredentialKeyFile);
        c.prepare();
        FastCryptor cryptor;
        EXPECT_EQ(cryptor.decrypten(stored), "") << c.name;
        EXPECT_EQ(cryptor.encrypten("secret"), "") << c.name;
    }
}

}  // namespace
