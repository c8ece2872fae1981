// confinement: the system's sandbox call, which shuts the calling process
// into a policy written in the sandbox profile language.
//
// The media role's sandbox module builds the profile and calls apply once,
// after it has mapped the frame region and before it opens its links. On
// Linux the profile's rules are kept with the kernel's own means:
//
//   file-read*, file-write*, process-exec*   Landlock (a path rule may deny
//                                            beneath given folders or allow
//                                            only given paths)
//   file-write* of mode, owner, times,       seccomp, refused for every file
//   extended attributes and inode flags,     when writes are denied
//   and truncating by path
//   signal (target self)                     Landlock signal scope, and a
//                                            seccomp filter on every call
//                                            that sends a signal
//   process-fork, process-exec*              seccomp (threads still start)
//   file-read* denied beneath a folder:      a private mount namespace covers
//   its names for stat, access, xattrs       the existing folder with an empty
//                                            read-only tmpfs (with a user
//                                            namespace when needed); seccomp
//                                            refuses mount calls afterwards
//   network-outbound (remote unix-socket)    seccomp refuses making any
//                                            Unix-domain socket (socketpair
//                                            and held sockets still work), so
//                                            a path exception is kept by
//                                            refusing more; and io_uring
//
// Other operations with no Linux meaning (user-preference-write, other
// network-outbound rules, mach-lookup, iokit-open) are read and left to the
// text. A rule shape this
// layer cannot keep exactly, a kernel without Landlock, or another thread
// already running makes apply fail instead of leaving the process less
// confined than the profile says. Once applied, the confinement holds until
// the process exits; descriptors opened before stay usable.
//
// Thread rules: call from the process's only thread.
#pragma once

#include <string>

namespace kivo_assist::confinement {

// 0 when the calling process is confined; otherwise -1 with `*error` set to
// the system's error text (possibly empty).
int apply(const char* profile, std::string* error);

}  // namespace kivo_assist::confinement
