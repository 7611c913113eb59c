#include "zvcrypto.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <vector>

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/StreamCopier.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "Paths.h"

namespace {

// RC4 lives in OpenSSL 3's legacy provider. A library context of our own keeps it out of
// the default context that TLS uses.
class LegacyCipher {
public:
    static const EVP_CIPHER* rc4() {
        // Lives until the process ends: unloading providers from a static destructor could
        // race OpenSSL's own clean-up at exit.
        static const LegacyCipher* instance = new LegacyCipher;
        return instance->_rc4;
    }

private:
    LegacyCipher() {
        _ctx = OSSL_LIB_CTX_new();
        if (_ctx == nullptr) {
            return;
        }
        _legacy = OSSL_PROVIDER_load(_ctx, "legacy");
        _default = OSSL_PROVIDER_load(_ctx, "default");
        if (_legacy != nullptr && _default != nullptr) {
            _rc4 = EVP_CIPHER_fetch(_ctx, "RC4", nullptr);
        }
    }
    OSSL_LIB_CTX* _ctx = nullptr;
    OSSL_PROVIDER* _legacy = nullptr;
    OSSL_PROVIDER* _default = nullptr;
    EVP_CIPHER* _rc4 = nullptr;
};

std::string readKeyFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    // One byte more than a key, so that a longer file is noticed and refused.
    std::string key(FastCryptor::kKeySize + 1, '\0');
    in.read(&key[0], static_cast<std::streamsize>(key.size()));
    key.resize(static_cast<size_t>(in.gcount()));
    if (key.size() != FastCryptor::kKeySize) {
        OPENSSL_cleanse(&key[0], key.size());
        return {};
    }
    return key;
}

}  // namespace

sslRC4::sslRC4() : _ctx(EVP_CIPHER_CTX_new()) {}

sslRC4::~sslRC4() {
    EVP_CIPHER_CTX_free(_ctx);
}

void sslRC4::setKey(const std::string& key) {
    const EVP_CIPHER* rc4 = LegacyCipher::rc4();
    _keyed = _ctx != nullptr && rc4 != nullptr && !key.empty() &&
             EVP_EncryptInit_ex2(_ctx, rc4, nullptr, nullptr, nullptr) == 1 &&
             EVP_CIPHER_CTX_set_key_length(_ctx, static_cast<int>(key.size())) == 1 &&
             EVP_EncryptInit_ex2(_ctx, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 nullptr, nullptr) == 1;
}

std::string sslRC4::encrypt(const std::string& data) {
    if (!_keyed) {
        return {};
    }
    std::string out;
    try {
        out.resize(data.size());
    } catch (const std::bad_alloc&) {
        return {};
    }
    size_t done = 0;
    // EVP takes int lengths; long inputs go through in pieces, the key stream runs on.
    while (done < data.size()) {
        const int chunk = static_cast<int>(std::min<size_t>(data.size() - done, 1 << 30));
        int written = 0;
        if (EVP_EncryptUpdate(_ctx, reinterpret_cast<unsigned char*>(&out[done]), &written,
                              reinterpret_cast<const unsigned char*>(data.data() + done),
                              chunk) != 1 ||
            written != chunk) {
            return {};
        }
        done += static_cast<size_t>(written);
    }
    return out;
}

bool sslBase64::openChain(BIO* mem) {
    _b64 = BIO_new(BIO_f_base64());
    _mem = mem;
    if (_b64 == nullptr || _mem == nullptr) {
        BIO_free(_b64);
        BIO_free(_mem);
        _b64 = _mem = nullptr;
        return false;
    }
    _chain = BIO_push(_b64, _mem);
    return true;
}

void sslBase64::freeChain() {
    BIO_free_all(_chain);
    _chain = _b64 = _mem = nullptr;
}

std::string sslBase64::encode(const std::string& data) {
    if (!openChain(BIO_new(BIO_s_mem()))) {
        return {};
    }
    std::string out;
    size_t written = 0;
    bool ok = true;
    if (!data.empty()) {
        ok =
            BIO_write_ex(_chain, data.data(), data.size(), &written) == 1 && written == data.size();
    }
    if (ok && BIO_flush(_chain) == 1) {
        char* content = nullptr;
        const long length = BIO_get_mem_data(_mem, &content);
        if (length > 0) {
            out.assign(content, static_cast<size_t>(length));
        }
    }
    freeChain();
    return out;
}

std::string sslBase64::decode(const std::string& text) {
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX) ||
        !openChain(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())))) {
        return {};
    }
    // Decoded data is never longer than its text.
    std::string out;
    try {
        out.resize(text.size());
    } catch (const std::bad_alloc&) {
        freeChain();
        return {};
    }
    size_t total = 0;
    size_t got = 0;
    while (total < out.size() && BIO_read_ex(_chain, &out[total], out.size() - total, &got) == 1 &&
           got > 0) {
        total += got;
    }
    out.resize(total);
    freeChain();
    return out;
}

FastCryptor::FastCryptor() : _key(readKeyFile(ZANVO::Paths::kCredentialKeyFile)) {}

FastCryptor::FastCryptor(const std::string& key) : _key(key.size() == kKeySize ? key : "") {}

FastCryptor::~FastCryptor() {
    if (!_key.empty()) {
        OPENSSL_cleanse(&_key[0], _key.size());
    }
}

// Callers take an empty result for a value that does not decipher; running out of memory on
// the way is no different to them.
std::string FastCryptor::decrypten(const std::string& stored) const {
    if (!hasKey()) {
        return {};
    }
    try {
        sslRC4 rc4;
        rc4.setKey(_key);
        // The filter reads line by line and needs the last line ended.
        std::string cipher = sslBase64().decode(stored + "\n");
        if (cipher.empty()) {
            return {};
        }
        cipher.pop_back();  // the zero byte the writer appends
        return rc4.encrypt(cipher);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::string FastCryptor::encrypten(const std::string& plain) const {
    if (!hasKey()) {
        return {};
    }
    sslRC4 rc4;
    rc4.setKey(_key);
    std::string cipher = rc4.encrypt(plain);
    if (cipher.size() != plain.size()) {
        return {};
    }
    cipher.push_back('\0');
    return sslBase64().encode(cipher);
}

std::string FastBase64::base64encode(const std::string& data) {
    try {
        std::ostringstream out;
        Poco::Base64Encoder encoder(out);
        encoder << data;
        encoder.close();
        return out.str();
    } catch (...) {
        return {};
    }
}

std::string FastBase64::base64decode(const std::string& text) {
    try {
        std::istringstream in(text);
        Poco::Base64Decoder decoder(in);
        std::string out;
        Poco::StreamCopier::copyToString(decoder, out);
        return out;
    } catch (...) {
        return {};
    }
}
