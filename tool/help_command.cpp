// help_command.cpp - --help (every option in one screen) and --version.
#include <zlib.h>

#include <string>

#include "console.h"
#include "flags.h"
#include "host/host.h"
#include "long_options.h"
#include "version.h"

int HelpCommand() {
  PrintData(
      HelpText() +
      u"GLOB: '/' or '\\' between levels, '*' within a level, '**' across levels, '?' one\n"
      u"character, ASCII letters in either case; without wildcards, a folder and below.\n"
      u"'--' ends the options. Exit status with long options: 0 success; 1 a failure (an\n"
      u"edit leaves PKG as it was), or an --include or --delete that matched nothing; 2 a\n"
      u"bad command line or a package that does not open. Without long options: always 1.\n");
  return kExitSuccess;
}

int VersionCommand() {
  const char* zlib = zlibVersion();
  PrintData(std::u16string(u"quillo ") + QUILLO_VERSION + u"\nzlib " + host::Utf8ToUtf16(zlib) +
            u"\n");
  return kExitSuccess;
}
