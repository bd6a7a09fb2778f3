// help_command.cpp - --help (every option in one screen) and --version.
#include <zlib.h>

#include <string>

#include "console.h"
#include "flags.h"
#include "host/host.h"
#include "long_options.h"
#include "version.h"

// The option table from HelpText, followed by fixed lines on GLOB syntax, "--" and the exit
// statuses; always returns success.
int HelpCommand() {
  PrintData(
      HelpText() +
      u"GLOB: '/' or '\\' between levels, '*' within a level, '**' across levels, '?' one\n"
      u"character, any ASCII case; no wildcard: a folder and below. '--' ends options.\n"
      u"Exit: 0 success/same; 1 failure, difference, unmatched GLOB; 2 bad usage or PKG\n");
  return kExitSuccess;
}

int VersionCommand() {
  // The zlib version of the library linked at run time.
  const char* zlib = zlibVersion();
  PrintData(std::u16string(u"quillo ") + QUILLO_VERSION + u"\nzlib " + host::Utf8ToUtf16(zlib) +
            u"\n");
  return kExitSuccess;
}
