#include "Freshor.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Util/OptionException.h>

#include <string>

namespace {

// The frame quotes a mistyped argument whole, and what follows the option may be a password:
// keep the name before its value, or only the letter of an argument in the letter form, whose
// value follows the letter without a separator.
std::string withoutValue(const std::string& quoted, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.size() > 1 && argument[0] == '-' && argument[1] != '-' &&
            argument.compare(1, std::string::npos, quoted) == 0) {
            return quoted.substr(0, 1);
        }
    }
    return quoted.substr(0, quoted.find_first_of(":="));
}

}  // namespace

int main(int argc, char** argv) {
    Poco::AutoPtr<Freshor> app = new Freshor;
    try {
        app->init(argc, argv);
    } catch (const Poco::Util::OptionException& e) {
        app->logger().error(std::string(e.name()) + ": " + withoutValue(e.message(), argc, argv));
        return Poco::Util::Application::EXIT_CONFIG;
    } catch (const Poco::Exception& e) {
        // The program's own log is not configured yet: the frame's logger reports it.
        app->logger().log(e);
        return Poco::Util::Application::EXIT_CONFIG;
    }
    return app->run();
}
