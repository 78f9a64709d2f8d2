// The restart-log directory and the writer of its records.
//
// Before a reload an agent appends a line describing a non-fatal error to its own record
// file in the restart-log directory; after the restart the restart-log state machine
// (PersistentRestartLogSm.h) reports every line once through the system log and deletes
// the files.
#pragma once

#include <Vek/String.h>

#include <Stage/Export.h>

namespace Stage {

// The restart-log directory: the value of PERSISTENT_LOG_DIR when it is set (also when
// empty), else "/archive" when that exists, else "/mnt/flash/persist"; followed by
// "/persistentRestartLog". The base is used as it stands. Reads the environment and the
// file system on every call and creates nothing.
STAGE_EXPORT Vek::String8 persistentRestartLogPath();

// Appends msg and a newline byte to the record file of the agent name in the restart-log
// directory, creating the file when missing (never the directory), and syncs it to disk.
// The name must be a plain file name: not empty, not "." or "..", without "/" or NUL
// bytes. A symbolic link in place of the directory, and a symbolic link or other
// non-regular file at the name, are refused. The file is locked (flock) while the record
// is written, so that a replay in another process neither misses nor repeats it; a write
// that fails leaves the file as it was. Throws Vek::InternalException
// "persistentRestartLog: invalid agent name <name>" (the name as Vek::escapedText shows
// it), "persistentRestartLog: unable to open <file>: <reason>" (the system's reason, as
// strerror gives it) or "persistentRestartLog: unable to write <file>".
STAGE_EXPORT void persistentRestartLog(const Vek::String8& name, const Vek::String8& msg);

}  // namespace Stage
