#include "Freshor.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Util/OptionException.h>

#include <string>

int main(int argc, char** argv) {
    Poco::AutoPtr<Freshor> app = new Freshor;
    try {
        app->init(argc, argv);
    } catch (const Poco::Util::OptionException& e) {
        // The frame quotes a mistyped argument whole, value included, and the value may be a
        // password: show only the part before the value.
        const std::string& text = e.message();
        app->logger().error(std::string(e.name()) + ": " +
                            text.substr(0, text.find_first_of(":=")));
        return Poco::Util::Application::EXIT_CONFIG;
    } catch (const Poco::Exception& e) {
        // The program's own log is not configured yet: the frame's logger reports it.
        app->logger().log(e);
        return Poco::Util::Application::EXIT_CONFIG;
    }
    return app->run();
}
