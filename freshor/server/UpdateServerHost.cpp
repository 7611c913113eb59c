#include "UpdateServerHost.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "FreshorBuildConfig.h"
#include "Paths.h"

namespace Zanvo {
namespace AntiVirus {
namespace UpdateServer {
namespace Service {

const std::string UpdateServerHost::_defaultRegion = "europ";
const std::string UpdateServerHost::_regions =
    "|europ|norda|sueda|afrik|austr|asjap|aschi|asind|asres|afrin|afriw|afrio|afrim|";

namespace {
const char* const kRegionCodes[] = {"",      "europ", "norda", "sueda", "austr", "asjap", "aschi",
                                    "asind", "asres", "afrin", "afriw", "afrio", "afrim", "afrik"};
constexpr int kLastRegion = 13;

// A pool that yields exactly this many addresses announces the next pool number.
constexpr int kFullPoolSize = 25;
constexpr int kLastPool = 129;

bool useDevelopmentServer() {
    std::ifstream marker(ZANVO::Paths::kUseTestServerFile);
    return marker.is_open();
}
}  // namespace

UpdateServerHost::UpdateServerHost() : _region(Europ), _random() {}

UpdateServerHost::UpdateServerHost(const std::string& region) : UpdateServerHost() {
    Init(region, false);
}

UpdateServerHost::UpdateServerHost(Region region) : UpdateServerHost() {
    Init(region, false);
}

std::string UpdateServerHost::RegionToString(Region region) {
    const int value = static_cast<int>(region);
    if (value < 0 || value > kLastRegion) {
        throw std::out_of_range("UpdateServerHost::RegionToString: unknown region");
    }
    return kRegionCodes[value];
}

UpdateServerHost::Region UpdateServerHost::StringToRegion(const std::string& code) {
    for (int value = 1; value <= kLastRegion; ++value) {
        if (code == kRegionCodes[value]) {
            return static_cast<Region>(value);
        }
    }
    return None;
}

bool UpdateServerHost::IsValidRegion(const std::string& code) {
    if (code.empty()) {
        return false;
    }
    return _regions.find("|" + code + "|") != std::string::npos;
}

void UpdateServerHost::Init(Region region, bool alternative) {
    _region = region == None ? Europ : region;
    _pendingAddresses.clear();
    _allAddresses.clear();
    _random.seed(static_cast<std::uint32_t>(std::time(nullptr)));
    for (int pool = 1;; ++pool) {
        const bool full = GetIpv4(_pendingAddresses, CreateHost(_region, alternative, pool));
        if (!full || pool >= kLastPool) {
            break;
        }
    }
    _allAddresses = _pendingAddresses;
}

void UpdateServerHost::Init(const std::string& region, bool alternative) {
    Init(StringToRegion(region), alternative);
}

std::string UpdateServerHost::CreateHost(Region region, bool alternative, int pool) const {
    if (useDevelopmentServer()) {
        return FRESHOR_DEV_SERVER;
    }
    return FRESHOR_POOL_PREFIX + RegionToString(region) +
           (alternative ? "-alternative-pool-" : "-pool-") + std::to_string(pool) +
           FRESHOR_SERVER_DOMAIN;
}

bool UpdateServerHost::GetIpv4(std::vector<std::string>& addresses, const std::string& host) const {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Datagram results list every address once.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) {
        return false;
    }
    int count = 0;
    for (const addrinfo* result = results; result != nullptr; result = result->ai_next) {
        char text[1025];
        if (getnameinfo(result->ai_addr, result->ai_addrlen, text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) != 0) {
            continue;
        }
        addresses.emplace_back(text);
        ++count;
    }
    freeaddrinfo(results);
    return count == kFullPoolSize;
}

std::string UpdateServerHost::Create() {
    if (useDevelopmentServer()) {
        return FRESHOR_DEV_SERVER;
    }
    if (_pendingAddresses.empty()) {
        if (_allAddresses.empty()) {
            return CreateHost(_region, false, 1);
        }
        _pendingAddresses = _allAddresses;
    }
    std::size_t index = 0;
    if (_pendingAddresses.size() >= 3) {
        std::uniform_int_distribution<std::size_t> pick(0, _pendingAddresses.size() - 1);
        index = pick(_random);
    }
    std::string dashed = _pendingAddresses[index];
    std::replace(dashed.begin(), dashed.end(), '.', '-');
    _pendingAddresses.erase(_pendingAddresses.begin() + static_cast<std::ptrdiff_t>(index));
    return "n" + dashed + FRESHOR_SERVER_DOMAIN;
}

}  // namespace Service
}  // namespace UpdateServer
}  // namespace AntiVirus
}  // namespace Zanvo
