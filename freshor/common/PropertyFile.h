// Reading a property file whole before parsing it.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/StreamCopier.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include <sstream>
#include <string>

namespace ZANVO {

// The property-file reader loops for ever on a stream that fails without reaching its end (a
// directory, a read error), so the file is read here first. A path that is no regular file or
// cannot be read throws.
inline Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> loadPropertyFile(
    const std::string& path) {
    if (!Poco::File(path).isFile()) {
        throw Poco::OpenFileException("not a file", path);
    }
    Poco::FileInputStream in(path);
    std::string content;
    Poco::StreamCopier::copyToString(in, content);
    if (in.bad()) {
        throw Poco::ReadFileException(path);
    }
    std::istringstream text(content);
    Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> file =
        new Poco::Util::PropertyFileConfiguration;
    file->load(text);
    return file;
}

}  // namespace ZANVO
