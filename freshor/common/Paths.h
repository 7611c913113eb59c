// The fixed paths of Freshor's installation, defined once.
#pragma once

#include "FreshorBuildConfig.h"

namespace ZANVO {
namespace Paths {

inline constexpr const char* kEtcDir = "/etc/zanvo/";
// Client settings of the product, read only: stored credentials, region, proxy.
inline constexpr const char* kClientSettingsFile = "/etc/zanvo/avclient.cfg";
// State file shared with the rest of the product.
inline constexpr const char* kStateFile = "/etc/zanvo/Freshor.cfg";
// Marker file: its presence selects the development update server.
inline constexpr const char* kUseTestServerFile = "/etc/zanvo/UseTestServer";
// Root-only file with the 16 bytes of the stored-credential cipher key.
inline constexpr const char* kCredentialKeyFile = FRESHOR_CREDENTIAL_KEY_FILE;
inline constexpr const char* kLogDir = "/var/log/zanvo/";
inline constexpr const char* kLogFileName = "Freshor.log";
inline constexpr const char* kLogFile = "/var/log/zanvo/Freshor.log";
inline constexpr const char* kPidDir = "/var/run/";
inline constexpr const char* kDefaultDownloadDir = "/tmp/";

}  // namespace Paths
}  // namespace ZANVO
