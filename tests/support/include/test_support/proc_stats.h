// What /proc tells about a running process: its memory, descriptors, CPU
// time and children.  Every function returns -1 (or nothing) for a process
// that is gone.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

// A number of /proc/<pid>/status (kB for the memory lines, e.g. "VmRSS"), or -1.
long StatusValue(pid_t pid, const std::string& key);
// Open descriptors of the process, or -1.
long OpenDescriptors(pid_t pid);
// User and system CPU time of the process so far in seconds, or -1.
double CpuSeconds(pid_t pid);
// Children of a process, from every one of its threads.
std::vector<pid_t> ChildrenOf(pid_t pid);
// The command name of a process (also of a zombie), or empty.
std::string CommandOf(pid_t pid);
// The state letter of a process ('S' sleeping, 'T' stopped, ...), or 0.
char StateOf(pid_t pid);

}  // namespace test_support
