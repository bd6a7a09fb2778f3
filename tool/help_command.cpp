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
      u"'--' ends the options. Exit status: 0 success; 1 a failure (PKG left as it was)\n"
      u"or an --include or --delete that matched none; 2 bad arguments or PKG; else 1.\n");
  return kExitSuccess;
}

int VersionCommand() {
  const char* zlib = zlibVersion();
  PrintData(std::u16string(u"quillo ") + QUILLO_VERSION + u"\nzlib " + host::Utf8ToUtf16(zlib) +
            u"\n");
  return kExitSuccess;
}
