// mount_unavailable.cpp - --mount and --unmount where the tool is built without FUSE
// (Windows, or a Linux without libfuse 3's headers): they say so.
#include "console.h"
#include "fuse_server.h"
#include "long_options.h"

int MountCommand(const LongOptions&) {
  PrintDiagnostic(u"--mount", u"not available on this host (the tool was built without FUSE 3)");
  return kExitUsage;
}

int UnmountCommand(const LongOptions&) {
  PrintDiagnostic(u"--unmount", u"not available on this host (the tool was built without FUSE 3)");
  return kExitUsage;
}
