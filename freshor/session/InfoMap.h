// A text-to-text map bound to one section of an INI file.
#pragma once

#include <map>
#include <string>

namespace ZANVO {

class InfoMapPrivate;

class InfoMap {
public:
    typedef std::map<std::string, std::string> TMap;

    InfoMap();
    InfoMap(const std::string& iniFile, const std::string& section);
    InfoMap(const InfoMap& other);
    InfoMap& operator=(const InfoMap& other);
    virtual ~InfoMap();

    // Bound to the file and section, filled from the section's keys (empty when unreadable).
    static InfoMap fromIniFile(const std::string& iniFile, const std::string& section);

    std::string& operator[](const std::string& key);
    std::string& at(const std::string& key);
    std::size_t count(const std::string& key) const;
    TMap map() const;
    std::string iniFile() const;
    std::string section() const;

    // Reloads from the bound file; without one, empties the map.
    void reset();
    std::string toString() const;

private:
    InfoMapPrivate* _d;
};

}  // namespace ZANVO
