// Process queries. The "current" process is the one on whose behalf the calling thread runs.
#pragma once

#include <sys/kernel_types.h>

extern "C" {
int proc_selfpid(void);
int proc_selfppid(void);
void proc_selfname(char* buf, int size);
// The current process with a reference (null when none); release it with proc_rele.
proc_t proc_self(void);
int proc_rele(proc_t p);
int proc_pid(proc_t p);
int proc_ppid(proc_t p);
// The name of process pid, truncated to size - 1 characters; the empty text when unknown.
void proc_name(int pid, char* buf, int size);
// The process pid with a reference, or null; release it with proc_rele.
proc_t proc_find(int pid);
kauth_cred_t proc_ucred(proc_t p);
// With its pid, names one process for as long as the system runs: a later process given the
// same pid has another version. 0 for a process whose version is not known.
int proc_pidversion(proc_t p);
}
