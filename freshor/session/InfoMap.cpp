#include "InfoMap.h"

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/Util/ConfigurationView.h>
#include <Poco/Util/IniFileConfiguration.h>

#include <fstream>

namespace ZANVO {

class InfoMapPrivate {
public:
    InfoMapPrivate() = default;
    InfoMapPrivate(const std::string& iniFile, const std::string& section)
        : _iniFile(iniFile), _section(section) {}
    virtual ~InfoMapPrivate() = default;

    InfoMap::TMap _map;
    std::string _iniFile;
    std::string _section;
};

InfoMap::InfoMap() : _d(new InfoMapPrivate) {}

InfoMap::InfoMap(const std::string& iniFile, const std::string& section)
    : _d(new InfoMapPrivate(iniFile, section)) {}

InfoMap::InfoMap(const InfoMap& other) : _d(new InfoMapPrivate(*other._d)) {}

InfoMap& InfoMap::operator=(const InfoMap& other) {
    if (this != &other) {
        *_d = *other._d;
    }
    return *this;
}

InfoMap::~InfoMap() {
    delete _d;
}

InfoMap InfoMap::fromIniFile(const std::string& iniFile, const std::string& section) {
    InfoMap result(iniFile, section);
    // Only a regular file: the reader never gets to the end of a folder, nor opens a pipe.
    try {
        Poco::File file(iniFile);
        if (!file.exists() || !file.isFile()) {
            return result;
        }
    } catch (...) {
        return result;
    }
    {
        std::ifstream probe(iniFile);
        if (!probe.good()) {
            return result;
        }
    }
    Poco::AutoPtr<Poco::Util::IniFileConfiguration> ini(
        new Poco::Util::IniFileConfiguration(iniFile));
    // A section name that is itself a key with a value is not a section.
    if (ini->hasProperty(section)) {
        return result;
    }
    Poco::AutoPtr<Poco::Util::AbstractConfiguration> view(
        new Poco::Util::ConfigurationView(section, ini));
    Poco::Util::AbstractConfiguration::Keys keys;
    view->keys(keys);
    for (const auto& key : keys) {
        result._d->_map[key] = view->getString(key);
    }
    return result;
}

std::string& InfoMap::operator[](const std::string& key) {
    return _d->_map[key];
}

std::string& InfoMap::at(const std::string& key) {
    return _d->_map.at(key);
}

std::size_t InfoMap::count(const std::string& key) const {
    return _d->_map.count(key);
}

InfoMap::TMap InfoMap::map() const {
    return _d->_map;
}

std::string InfoMap::iniFile() const {
    return _d->_iniFile;
}

std::string InfoMap::section() const {
    return _d->_section;
}

void InfoMap::reset() {
    if (!_d->_iniFile.empty()) {
        *this = fromIniFile(_d->_iniFile, _d->_section);
    } else {
        _d->_map.clear();
    }
}

std::string InfoMap::toString() const {
    std::string text;
    for (const auto& pair : _d->_map) {
        if (!pair.first.empty()) {
            text += pair.first + " : " + pair.second + "\n";
        }
    }
    if (!text.empty()) {
        text += "\n";
    }
    return text;
}

}  // namespace ZANVO
