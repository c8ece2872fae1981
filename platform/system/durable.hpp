// durable: making written bytes survive a power loss.
//
// The state folder's atomic save flushes each temporary file to the storage
// device before renaming it over its target, then flushes the folder so the
// rename itself is on disk. On the Mac the file flush is the full flush that
// also empties the drive's cache; on Linux fsync is that flush.
//
// Thread rules: plain system calls on the caller's thread.
#pragma once

namespace kivo_assist::durable {

// Flushes an open file's data and metadata to the storage device, retrying
// when a signal interrupts the call. Returns 0, or the errno of the failure.
int flush_file(int fd);

// Flushes a folder's entries (a rename or a new name in it) to the storage
// device. Returns 0, or the errno of the failure.
int flush_folder(const char* path);

}  // namespace kivo_assist::durable
