#pragma once

// The first line zanvo-privileged-exec writes to its standard output, before the tool's own
// output: either the tool is running (its program was loaded), or it was refused or could not be
// started (followed by errno). pkexec closes every other descriptor and passes the helper's exit
// status through, so this line is how the caller tells an authorization failure from the tool's
// own failure.
inline constexpr char kExecStartedLine[] = "zanvo-privileged-exec: started\n";
inline constexpr char kExecFailedPrefix[] = "zanvo-privileged-exec: failed ";
