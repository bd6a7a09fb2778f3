// commands.h - the commands of the tool, one source file each: the original's four,
// and those of runs with long options (tool/long_options.h).
#ifndef QUILLO_TOOL_COMMANDS_H_
#define QUILLO_TOOL_COMMANDS_H_

#include <cstdint>
#include <functional>
#include <string>

class PckArchive;
class PckNameSelection;
struct LongOptions;
struct PckEntry;

// Each command reads toolOptions, prints its own console lines and returns a
// result that the entry point ignores.
int ExtractCommand();
int CreateCommand();
int ListCommand();
int RepackCommand();

// The commands of runs with long options. Each returns the exit status.
int TestCommand(const LongOptions& options, PckNameSelection* selection);
int LsCommand(const LongOptions& options, PckNameSelection* selection);
int CatCommand(const LongOptions& options);
// -c DIR PKG: the package of every file below DIR, at -z's level, in NTFS's order with
// --sort. Standard output gets one summary line.
int LongCreateCommand(const LongOptions& options);
// --add, --delete and --merge: one edit of the package.
int EditCommand(const LongOptions& options);
// --diff OLD NEW: one line per difference (or JSON Lines), and with --patch the package
// of NEW's added and modified entries. Exit 0 same, 1 differs (with --patch: 0 once
// the patch is written), 2 trouble.
int DiffCommand(const LongOptions& options, PckNameSelection* selection);
// --help: the usage and option lines of tool/flags.cpp, then patterns and statuses.
int HelpCommand();
int VersionCommand();

// What ExtractAll takes, for runs with long options: the entries `select` returns
// true for (every entry when it is empty). ExtractAll counts in `failures` the
// entries it could not read or write.
struct ExtractChoice {
  std::function<bool(const PckEntry&)> select;
  int32_t failures = 0;
};

// Writes every entry of the open `archive` (or those `choice` selects) below `root`
// (which ends in the host separator), printing the progress and per-entry error lines
// of the extract command and logging to "log.txt" when toolOptions.logEntries is set;
// each failing entry also gets one line on standard error that says why. An entry too
// large for memory is that entry's failure (status kFileOperationError), and the run
// goes on. Returns the status of the last entry, as ExtractCommand does.
int ExtractAll(PckArchive& archive, const std::u16string& root, ExtractChoice* choice = nullptr);

// Prints " mount pck...", opens the package of toolOptions and prints "done.\n"
// or the status message and a line feed, with the reason on standard error. True
// when the package is open. With `each`, the entries go to it as the table is read
// instead of into the archive's list (PckArchive::Open with a visitor).
bool MountPackage(PckArchive* archive, const std::function<void(const PckEntry&)>* each = nullptr);

// Makes the writers of `archive` (Create, Edit, Repack) say on standard error, once,
// when they wait for another run that is changing the same package.
void SayWhenWaiting(PckArchive* archive);

// Writes `size` bytes to `path`, creating missing directories when the first open
// fails. Returns 0 when the file was written whole, -1 otherwise, with the system's
// reason in *reason when it is given. Never leaves a cut file: a new file that
// cannot be written whole is removed again, and a file that exists at `path` is
// replaced whole (written beside it, then renamed over it) or left as it was; a
// link there is replaced, never written through. A file of 1 MiB or more always
// goes through a temporary file beside it, so not even a kill leaves it cut.
int WriteOutputFile(const std::u16string& path, uint32_t size, const uint8_t* data,
                    std::u16string* reason = nullptr);

// Appends the log line of one entry to "log.txt" (code page 936, CR LF).
void AppendLogLine(const PckEntry& entry);

#endif  // QUILLO_TOOL_COMMANDS_H_
