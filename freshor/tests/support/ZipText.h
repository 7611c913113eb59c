// Zip archives as text for the tests, written with POCO's own zip writer.
#pragma once

#include <Poco/DateTime.h>
#include <Poco/Zip/Compress.h>

#include <algorithm>
#include <cstdint>
#include <istream>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

// An archive of the entries (name, content), in order.
inline std::string zipOf(
    const std::vector<std::pair<std::string, std::string>>& entries,
    Poco::Zip::ZipCommon::CompressionMethod method = Poco::Zip::ZipCommon::CM_DEFLATE) {
    std::ostringstream out;
    Poco::Zip::Compress compress(out, true);
    for (const auto& [name, content] : entries) {
        std::istringstream in(content);
        compress.addFile(in, Poco::DateTime(), name, method);
    }
    compress.close();
    return out.str();
}

// An archive whose one entry "upfilessha.xml" inflates to size zero bytes: a small archive for
// a large size, made without ever holding the content.
inline std::string zipBomb(std::uint64_t size) {
    struct Zeros : std::streambuf {
        explicit Zeros(std::uint64_t n) : left(n) {}
        int underflow() override {
            if (left == 0) {
                return traits_type::eof();
            }
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof block));
            left -= n;
            setg(block, block, block + n);
            return 0;
        }
        std::uint64_t left;
        char block[1 << 16] = {};
    } zeros(size);
    std::istream in(&zeros);
    std::ostringstream out;
    Poco::Zip::Compress compress(out, true);
    compress.addFile(in, Poco::DateTime(), "upfilessha.xml", Poco::Zip::ZipCommon::CM_DEFLATE,
                     Poco::Zip::ZipCommon::CL_SUPERFAST);
    compress.close();
    return out.str();
}
