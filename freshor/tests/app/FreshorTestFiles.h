// Files of the product's paths as the tests prepare and read them (inside the sandbox).
#pragma once

#include "Paths.h"
#include "zvcrypto.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace freshor_test {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// "{x}" stands for the stored (enciphered) form of x as the product writes it, on one line.
inline std::string expandStored(std::string text) {
    for (std::size_t open; (open = text.find('{')) != std::string::npos;) {
        const std::size_t close = text.find('}', open);
        std::string stored = FastCryptor().encrypten(text.substr(open + 1, close - open - 1));
        while (!stored.empty() && stored.back() == '\n') {
            stored.pop_back();
        }
        text.replace(open, close - open + 1, stored);
    }
    return text;
}

// A known credential key and, unless settingsFile is null, the settings file with its "{x}"
// expanded.
inline void writeKeyAndSettings(const char* settingsFile) {
    writeFile(ZANVO::Paths::kCredentialKeyFile, "0123456789abcdef");
    if (settingsFile != nullptr) {
        writeFile(ZANVO::Paths::kClientSettingsFile, expandStored(settingsFile));
    }
}

}  // namespace freshor_test
