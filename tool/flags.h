// flags.h - the one table of the options of runs with long options.
//
// Each option is one row: its name, the name of its value, what it sets in
// LongOptions, the commands it goes with, its line of --help and what the shell
// completes after it. The parser (ParseLongOptions), the check that each option goes
// with the command given, and --help are all read from the rows; doc/quillo.1 and
// packaging/bash-completion/quillo are held to them by tests/flag_table_test.cpp.
#ifndef QUILLO_TOOL_FLAGS_H_
#define QUILLO_TOOL_FLAGS_H_

#include <cstdint>
#include <span>
#include <string>

#include "long_options.h"

// The commands an option goes with, one bit each. An edit is three: a run that gives
// --add and --delete is both, and --merge is the third.
enum : uint32_t {
  kWithExtract = 1u << 0,  // -x
  kWithCreate = 1u << 1,   // -c
  kWithList = 1u << 2,     // --ls
  kWithTest = 1u << 3,     // --test
  kWithCat = 1u << 4,      // --cat
  kWithAdd = 1u << 5,      // --add
  kWithDelete = 1u << 6,   // --delete
  kWithDiff = 1u << 7,     // --diff
  kWithMerge = 1u << 8,    // --merge
  kWithMount = 1u << 9,    // --mount
  kWithUnmount = 1u << 10,  // --unmount
};
using CommandSet = uint32_t;

// What the shell offers after an option that takes a value.
enum class Completion {
  kNone,     // takes no value
  kFile,     // a file
  kFolder,   // a folder
  kLevel,    // -1 to 9
  kPattern,  // an entry-name pattern: nothing to offer
};

struct Flag {
  // "--json"; a letter of the original's options ("-z") is matched by its second
  // character only, as the original's parser reads it.
  const char16_t* name = nullptr;
  // "GLOB" in --help, "glob" in the manual; nullptr: the option takes no value.
  const char16_t* valueName = nullptr;
  LongOptions::Command command = LongOptions::Command::kNone;  // the command it gives
  // The commands the option goes with; 0 for a command (--add and --delete carry
  // their own bit: they are the optional parts of an edit). An option given with
  // none of them ends the run with "NAME: only with ..." (or `misuse`).
  CommandSet with = 0;
  // Takes the value into *options. False with *error set for a bad one; `shown` is
  // the option as written ("-z", "--to").
  bool (*set)(LongOptions* options, const std::u16string& shown, std::u16string value,
              std::u16string* error) = nullptr;
  bool repeatable = false;  // "..." in the synopsis
  // The line of --help: `helpLabel` (the name and value when nullptr), then `help`.
  // nullptr help: another row's line, or the usage, tells of the option.
  const char16_t* helpLabel = nullptr;
  const char16_t* help = nullptr;
  Completion completion = Completion::kNone;
  const char16_t* misuse = nullptr;   // the whole error when given with another command
  const char16_t* noValue = nullptr;  // a letter without its value: "give the folder"
};

// The rows, in the order in which the options are checked against the command and
// shown by --help.
std::span<const Flag> Flags();

// The options of the original's command lines that runs with long options refuse
// (-l, -r, -v): the shell completes them too.
std::span<const char16_t* const> OriginalOnlyOptions();

// The commands the options of a run with `command` go with (for an edit, the bits
// of --add, --delete and --merge that were given).
CommandSet CommandBits(LongOptions::Command command, bool add = true, bool del = true,
                       bool merge = true);

// The usage lines and the option lines of --help, as printed.
std::u16string HelpText();

#endif  // QUILLO_TOOL_FLAGS_H_
