// repack_command.cpp - rewrites a package at another compression level.
#include "archive.h"
#include "commands.h"
#include "console.h"
#include "options.h"

void SayWhenWaiting(PckArchive* archive) {
  archive->SetWaitNotice([](const std::u16string& path) {
    PrintDiagnostic(path, u"waiting for another run that is changing this package");
  });
}

int RepackCommand() {
  PckArchive archive;
  SayWhenWaiting(&archive);
  // The package is held against other writers before it is read, so that the
  // repack rewrites what Open reads. Should the hold fail, Repack says why.
  (void)archive.HoldForWriting(*toolOptions.packagePath);
  if (!MountPackage(&archive)) return 0;
  const PckStatus status = archive.Repack(toolOptions.level, ConsoleProgress);
  if (IsError(status)) {
    PrintFormat(u"\n %s\n", {StatusText(status)});
    // Which file or entry it was, and why, on standard error.
    PrintDiagnostic(archive.failure().subject, archive.failure().reason);
  } else {
    Print(u"\n repack success\n");
  }
  return 0;
}
