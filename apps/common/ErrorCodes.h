#pragma once

#include <QString>

// Result codes of the authorization service, as the privileged tool runner reports them.
enum AuthorizationResult : int {
    errAuthorizationSuccess = 0,
    errAuthorizationInvalidRef = -60002,
    errAuthorizationInvalidPointer = -60004,
    errAuthorizationDenied = -60005,
    errAuthorizationCanceled = -60006,
    errAuthorizationInteractionNotAllowed = -60007,
    errAuthorizationToolExecuteFailure = -60031,
    errAuthorizationToolEnvironmentError = -60032,
};

// Builds the process-wide code-to-text table anew, each text localized at this moment.
void initErrCodes();

// "Error: <code>", followed by " - <text>" when the table knows the code.
QString getErrStr(int code);

// Releases the table; getErrStr then shows numbers alone until the next initErrCodes.
void releaseErrCodes();
