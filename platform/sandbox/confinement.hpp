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
//   mach-lookup (system services)            the services here are on D-Bus,
//                                            whose buses are Unix-domain
//                                            sockets: refused with them, the
//                                            named exceptions included; the
//                                            window server is not among the
//                                            exceptions, so the display's
//                                            files (display_files) are denied
//                                            to the read rule, which keeps
//                                            the X cookie from a display
//                                            reached over TCP
//   user-preference-write                    preferences are files or go to
//                                            a service over D-Bus: refused
//                                            with file writes and sockets
//   iokit-open of the HID user client        the read rule denies the input
//                                            devices (/dev/input, uinput,
//                                            hidraw*, usb/hiddev*): each is
//                                            covered in the mount namespace
//                                            (a device node by itself mounted
//                                            without devices), and Landlock
//                                            refuses them and every node that
//                                            appears in /dev later
//
// Any other rule, one of these in a shape this layer cannot keep exactly
// (a mach-lookup or preference rule without the socket and write rules
// that keep it), a kernel without Landlock, a kernel that refuses this user
// the user namespace the mount namespace needs, or another thread already
// running makes apply fail instead of leaving the process less confined
// than the profile says. Once applied, the confinement holds until
// the process exits; descriptors opened before stay usable.
//
// The profile is read into a policy by sandbox/policy; confinement.cpp
// keeps the policy with the kernel.
//
// Thread rules: call apply from the process's only thread; display_files
// reads the environment.
#pragma once

#include <string>
#include <vector>

namespace kivo_assist::confinement {

// The variable in which a process that starts a child without the
// display's variables names its display's files to the child's
// confinement: absolute paths, one a line.
inline constexpr char kDisplayFilesVariable[] = "KA_DISPLAY_FILES";

// The files through which a process reaches the display and the desktop's
// services, as this process's environment names them: the X authority file
// (XAUTHORITY, and ~/.Xauthority, where X clients look without it), the
// user's runtime folder (XDG_RUNTIME_DIR, and /run/user/<uid>), which holds
// the session's sockets and, with some display managers, the authority file
// itself, and each path in kDisplayFilesVariable. Whether they exist or not.
std::vector<std::string> display_files();

// 0 when the calling process is confined; otherwise -1 with `*error` set to
// the system's error text (possibly empty).
int apply(const char* profile, std::string* error);

}  // namespace kivo_assist::confinement
