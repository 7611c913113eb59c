// Whole files as text for the tests, and the SHA-256 the file lists give each file.
#pragma once

#include <Poco/Crypto/DigestEngine.h>

#include <fstream>
#include <sstream>
#include <string>

inline std::string sha256Hex(const std::string& data) {
    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(data);
    return Poco::Crypto::DigestEngine::digestToHex(engine.digest());
}

// Empty for a file that cannot be read.
inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline void writeText(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}
