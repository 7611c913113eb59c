#include "Log.h"

// The logging library's one global storage object of the program.
INITIALIZE_EASYLOGGINGPP
