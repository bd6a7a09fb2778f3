// fuse_server.h - --mount and --unmount: a package served as a folder (FUSE 3).
//
// The server is a thin layer: what a folder shows and what a change does is
// PckMountView's (lib/mount_view.h), reading goes through PckArchive, and the
// changes of a writable mount reach the package through PckArchive::Edit. This
// file and tool/fuse_server.cpp are the only ones that know FUSE; where the build
// found no libfuse 3 (and on Windows) tool/mount_unavailable.cpp gives the same two
// commands, which say so and end with status 2.
//
// How --unmount finds a server: the top folder of a mount answers the extended
// attribute "user.quillo.server" with "<process id>\n<result file>\n". --unmount
// asks that process to end (SIGTERM); the server leaves the loop, unmounts, writes
// a writable mount's changes in and then writes the result file whole: "0\n" or
// "1\n<subject>\n<reason>\n". --unmount waits for that file (or for the process to
// be gone), prints the reason of a failure and removes it.
#ifndef QUILLO_TOOL_FUSE_SERVER_H_
#define QUILLO_TOOL_FUSE_SERVER_H_

struct LongOptions;

// --mount [--writable] [--foreground] [-z LEVEL] PKG DIR. Returns 0 once DIR shows
// the package (the server goes on in the background), or with --foreground when the
// mount ends; 2 for a package that does not open or a DIR that is not an empty
// folder; 1 for other failures (no FUSE device, the mount refused), with the reason.
int MountCommand(const LongOptions& options);

// --unmount DIR: 0 once the mount is gone and its changes are in the package; 1
// when they could not be written (the package is as it was, the changes kept); 2
// when DIR is not a folder that quillo serves.
int UnmountCommand(const LongOptions& options);

#endif  // QUILLO_TOOL_FUSE_SERVER_H_
