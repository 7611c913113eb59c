#include "Freshor.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Util/OptionException.h>
#include <Poco/Util/OptionProcessor.h>
#include <Poco/Util/OptionSet.h>

#include <cstring>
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

// What the command line holds stays readable by every user of the machine in the process's
// argument memory (/proc/<pid>/cmdline, ps). Once the frame has its own copy, the passwords'
// values are overwritten there, found the way the frame found them.
void hidePasswords(const Poco::Util::OptionSet& options, int argc, char** argv) {
    Poco::Util::OptionProcessor processor(options);
    processor.setUnixStyle(true);
    for (int i = 1; i < argc; ++i) {
        std::string name;
        std::string value;
        try {
            if (!processor.process(argv[i], name, value)) {
                continue;
            }
        } catch (const Poco::Exception&) {
            continue;
        }
        if (name != "Password" && name != "ProxyPassword") {
            continue;
        }
        // The value is the end of its argument in every form ("--Password=v", "-pv", or the
        // argument after "--Password"); anything else is overwritten whole.
        const std::size_t length = std::strlen(argv[i]);
        const bool atEnd =
            value.size() <= length &&
            value.compare(0, std::string::npos, argv[i] + length - value.size()) == 0;
        const std::size_t from = atEnd ? length - value.size() : 0;
        std::memset(argv[i] + from, 'x', length - from);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Poco::AutoPtr<Freshor> app = new Freshor;
    try {
        app->init(argc, argv);
        hidePasswords(app->options(), argc, argv);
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
