#pragma once

// The first line zanvo-privileged-exec writes to its standard output, before the tool's own
// output: either the tool is starting now, or it could not be started (followed by errno).
// pkexec closes every other descriptor and passes the tool's exit status through, so this line
// is how the caller tells an authorization failure from the tool's own failure.
inline constexpr char kExecStartedLine[] = "zanvo-privileged-exec: started\n";
inline constexpr char kExecFailedPrefix[] = "zanvo-privileged-exec: failed ";
