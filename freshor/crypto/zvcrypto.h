// Cipher of the credentials the product stores in its client settings file.
#pragma once

#include <string>

typedef struct bio_st BIO;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// One RC4 key stream: each encrypt continues where the previous one stopped.
class sslRC4 {
public:
    sslRC4();
    ~sslRC4();
    sslRC4(const sslRC4&) = delete;
    sslRC4& operator=(const sslRC4&) = delete;

    void setKey(const std::string& key);
    // Enciphering and deciphering are the same operation; empty when no key is set.
    std::string encrypt(const std::string& data);

private:
    EVP_CIPHER_CTX* _ctx;
    bool _keyed = false;
};

// Base64 in the layout of OpenSSL's filter: 64 characters a line, every line ended by "\n".
class sslBase64 {
public:
    sslBase64() = default;
    sslBase64(const sslBase64&) = delete;
    sslBase64& operator=(const sslBase64&) = delete;

    std::string encode(const std::string& data);
    // Empty for input the filter cannot decode.
    std::string decode(const std::string& text);

private:
    bool openChain(BIO* mem);
    void freeChain();

    BIO* _b64 = nullptr;
    BIO* _mem = nullptr;
    BIO* _chain = nullptr;
};

// Stored form of a value: Base64(RC4(key, value) followed by one zero byte).
// The default key comes from the installation's root-only key file; without a readable
// 16-byte key nothing deciphers (every result is empty).
class FastCryptor {
public:
    static constexpr size_t kKeySize = 16;

    FastCryptor();
    explicit FastCryptor(const std::string& key);
    ~FastCryptor();

    std::string decrypten(const std::string& stored) const;
    std::string encrypten(const std::string& plain) const;

private:
    bool hasKey() const { return _key.size() == kKeySize; }

    std::string _key;
};

// Base64 over POCO streams (POCO's line length and line ending).
class FastBase64 {
public:
    static std::string base64encode(const std::string& data);
    static std::string base64decode(const std::string& text);
};
