// The test server's built-in route table: what each address of the update protocol answers when
// the scenario says nothing about it. A scenario route for the same path takes precedence.
#pragma once

#include <string>
#include <vector>

#include "Scenario.h"

namespace UpdateServerTest {

struct BuiltinRoute {
    std::string path;
    bool prefix;
    Answer answer;
};

const std::vector<BuiltinRoute>& builtinRoutes();

// The answer to an address that neither the scenario nor the table knows.
Answer unknownAddress(const std::string& path);

}  // namespace UpdateServerTest
