#pragma once

#include <string>

// Tells the update server which machine and which product it talks to, from the Mac's
// hardware report.
class MacOSRetailUpdateHelper {
public:
    // A number derived from the serial number; the same on every call, never negative.
    int ComputerID();
    // Serial number, "-", hardware UUID; "" when either cannot be read.
    std::string ClientID();
    std::string ProductName();
};
