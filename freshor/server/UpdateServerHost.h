// Choice of the update-server host: the regional server pools, resolved through DNS, handed out
// one address at a time in random order; a marker file selects the development server instead.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace Zanvo {
namespace AntiVirus {
namespace UpdateServer {
namespace Service {

class UpdateServerHost {
public:
    enum Region : int {
        None = 0,
        Europ = 1,
        Norda = 2,
        Sueda = 3,
        Austr = 4,
        Asjap = 5,
        Aschi = 6,
        Asind = 7,
        Asres = 8,
        Afrin = 9,
        Afriw = 10,
        Afrio = 11,
        Afrim = 12,
        Afrik = 13,
    };

    UpdateServerHost();
    explicit UpdateServerHost(const std::string& region);
    explicit UpdateServerHost(Region region);

    static std::string RegionToString(Region region);
    static Region StringToRegion(const std::string& code);
    static bool IsValidRegion(const std::string& code);

    void Init(Region region, bool alternative);
    void Init(const std::string& region, bool alternative);

    std::string CreateHost(Region region, bool alternative, int pool) const;
    bool GetIpv4(std::vector<std::string>& addresses, const std::string& host) const;
    std::string Create();

    static const std::string _defaultRegion;
    static const std::string _regions;

private:
    std::vector<std::string> _pendingAddresses;
    std::vector<std::string> _allAddresses;
    Region _region;
    std::mt19937 _random;
};

}  // namespace Service
}  // namespace UpdateServer
}  // namespace AntiVirus
}  // namespace Zanvo
