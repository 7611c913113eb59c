// The credential cipher, judged against the openssl command.
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "zvcrypto.h"

namespace {

using ZANVO::Testing::RunChild;

const std::string kKey("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
const char* const kKeyHex = "00112233445566778899aabbccddeeff";

std::string AllBytes(size_t length) {
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<char>((i * 7 + 3) & 0xff);
    }
    return out;
}

struct Value {
    const char* name;
    std::string plain;
};

const std::vector<Value>& Values() {
    static const std::vector<Value> values = {
        {"Empty", ""},
        {"OneLetter", "a"},
        {"UserName", "customer@example.test"},
        {"ZeroBytesInside", std::string("pa\0ss\0", 6)},
        {"HundredBytes", AllBytes(100)},
        {"SeveralLines", AllBytes(1000)},
    };
    return values;
}

void PrintTo(const Value& v, std::ostream* os) {
    *os << v.name;
}

// RC4 with the same key, one zero byte appended, Base64: all by the openssl command.
std::string StoredByOpenssl(const std::string& plain) {
    auto rc4 = RunChild(
        OPENSSL_EXECUTABLE,
        {"enc", "-rc4", "-K", kKeyHex, "-nosalt", "-provider", "legacy", "-provider", "default"},
        plain);
    EXPECT_EQ(rc4.status, 0);
    auto base64 = RunChild(OPENSSL_EXECUTABLE, {"base64"}, rc4.output + std::string(1, '\0'));
    EXPECT_EQ(base64.status, 0);
    return base64.output;
}

class CipherValueTest : public ::testing::TestWithParam<Value> {};

TEST_P(CipherValueTest, Encrypten_MatchesOpensslCommand) {
    EXPECT_EQ(FastCryptor(kKey).encrypten(GetParam().plain), StoredByOpenssl(GetParam().plain));
}

TEST_P(CipherValueTest, Decrypten_ReadsOpensslCommandOutput) {
    const std::string stored = StoredByOpenssl(GetParam().plain);
    EXPECT_EQ(FastCryptor(kKey).decrypten(stored), GetParam().plain);
}

TEST_P(CipherValueTest, Decrypten_SameWithoutFinalLineBreak) {
    std::string stored = FastCryptor(kKey).encrypten(GetParam().plain);
    ASSERT_EQ(stored.back(), '\n');
    stored.pop_back();
    EXPECT_EQ(FastCryptor(kKey).decrypten(stored), GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(Values, CipherValueTest, ::testing::ValuesIn(Values()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FastCryptorTest, Encrypten_LayoutOfFilter) {
    FastCryptor cryptor(kKey);
    // Only the appended zero byte: independent of the key.
    EXPECT_EQ(cryptor.encrypten(""), "AA==\n");
    EXPECT_EQ(cryptor.decrypten("AA==\n"), "");

    // 100 bytes and the zero byte: 136 characters in lines of 64, 64 and 8.
    const std::string stored = cryptor.encrypten(AllBytes(100));
    ASSERT_EQ(stored.size(), 136u + 3u);
    EXPECT_EQ(stored.find('\n'), 64u);
    EXPECT_EQ(stored.find('\n', 65), 129u);
    EXPECT_EQ(stored.find('\n', 130), 138u);
}

TEST(FastCryptorTest, RoundTrip_LargeValueKeepsEveryByte) {
    FastCryptor cryptor(kKey);
    const std::string plain = AllBytes(70000);
    EXPECT_EQ(cryptor.decrypten(cryptor.encrypten(plain)), plain);
}

TEST(FastCryptorTest, Decrypten_NotBase64GivesEmpty) {
    FastCryptor cryptor(kKey);
    for (const char* stored : {"", "\n", "!!!!", "%%%%%%%%\n", "*not base64*"}) {
        EXPECT_EQ(cryptor.decrypten(stored), "") << stored;
    }
}

TEST(FastCryptorTest, Decrypten_OtherKeyGivesOtherBytes) {
    const std::string stored = FastCryptor(kKey).encrypten("secret");
    const std::string other = FastCryptor(std::string(16, 'k')).decrypten(stored);
    EXPECT_EQ(other.size(), 6u);
    EXPECT_NE(other, "secret");
}

TEST(FastCryptorTest, KeyOfWrongSize_NothingDeciphers) {
    const std::string stored = FastCryptor(kKey).encrypten("secret");
    for (const std::string& key : {std::string(), kKey.substr(0, 15), kKey + "x"}) {
        FastCryptor cryptor(key);
        EXPECT_EQ(cryptor.decrypten(stored), "") << key.size();
        EXPECT_EQ(cryptor.encrypten("secret"), "") << key.size();
    }
}

TEST(sslRC4Test, Encrypt_KeyStreamRunsOnAcrossCalls) {
    sslRC4 whole;
    whole.setKey(kKey);
    const std::string once = whole.encrypt("abcdefgh");

    sslRC4 parts;
    parts.setKey(kKey);
    const std::string first = parts.encrypt("abc");
    EXPECT_EQ(first + parts.encrypt("defgh"), once);

    sslRC4 back;
    back.setKey(kKey);
    EXPECT_EQ(back.encrypt(once), "abcdefgh");
}

// The openssl command pads short keys to 16 bytes; the classic 3-byte key vector shows the
// key is taken at its own length.
TEST(sslRC4Test, Encrypt_ShortKeyAtItsOwnLength) {
    sslRC4 rc4;
    rc4.setKey("Key");
    EXPECT_EQ(rc4.encrypt("Plaintext"), "\xbb\xf3\x16\xe8\xd9\x40\xaf\x0a\xd3");
}

TEST(sslBase64Test, EncodeDecode_BinaryRoundTrip) {
    const std::string data = AllBytes(4096);
    EXPECT_EQ(sslBase64().decode(sslBase64().encode(data)), data);
    EXPECT_EQ(sslBase64().encode(""), "");
    EXPECT_EQ(sslBase64().decode(""), "");
}

// Leaves the process little more address space than it holds, so that a work buffer as large
// as `input` cannot be had.
void LimitMemoryBelow(const std::string& input) {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + input.size() / 2;
    const rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
}

// The sanitizers' allocators end the process on an allocation they cannot serve instead of
// failing it, so the program never sees the shortage.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
constexpr bool kSanitizerAllocator =
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitizerAllocator = false;
#endif

// A work buffer that cannot be allocated gives the empty text; nothing is thrown.
TEST(CipherMemoryTest, NoMemoryForWorkBuffer_EmptyNotThrown) {
    if (kSanitizerAllocator) {
        GTEST_SKIP() << "AddressSanitizer's and ThreadSanitizer's allocators end the process on "
                        "an allocation they cannot serve";
    }
    const std::string input(256u << 20, 'A');
    const struct {
        const char* name;
        std::string (*run)(const std::string&);
    } cases[] = {
        {"sslRC4::encrypt",
         [](const std::string& in) {
             sslRC4 rc4;
             rc4.setKey(kKey);
             LimitMemoryBelow(in);
             return rc4.encrypt(in);
         }},
        {"sslBase64::decode",
         [](const std::string& in) {
             LimitMemoryBelow(in);
             return sslBase64().decode(in);
         }},
        {"FastCryptor::decrypten",
         [](const std::string& in) {
             FastCryptor cryptor(kKey);
             LimitMemoryBelow(in);
             return cryptor.decrypten(in);
         }},
        {"FastCryptor::encrypten",
         [](const std::string& in) {
             FastCryptor cryptor(kKey);
             LimitMemoryBelow(in);
             return cryptor.encrypten(in);
         }},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                bool empty = false;
                try {
                    empty = c.run(input).empty();
                } catch (...) {
                    _exit(2);
                }
                _exit(empty ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.name;
    }
}

TEST(FastBase64Test, PocoLayoutAndRoundTrip) {
    const std::string data = AllBytes(60);
    const std::string text = FastBase64::base64encode(data);
    // POCO breaks after 72 characters with CR LF and leaves the last line open.
    ASSERT_EQ(text.size(), 80u + 2u);
    EXPECT_EQ(text.substr(72, 2), "\r\n");
    EXPECT_EQ(FastBase64::base64decode(text), data);
    EXPECT_EQ(FastBase64::base64encode("ab"), "YWI=");
    EXPECT_EQ(FastBase64::base64decode("YWI="), "ab");
}

TEST(FastBase64Test, Base64decode_InvalidGivesEmpty) {
    EXPECT_EQ(FastBase64::base64decode("!!!!"), "");
    EXPECT_EQ(FastBase64::base64decode("YW*="), "");
}

}  // namespace
