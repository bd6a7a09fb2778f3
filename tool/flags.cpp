// flags.cpp - the rows of the options of runs with long options, and --help's
// usage and option lines drawn from them.
#include "flags.h"

#include <iterator>
#include <vector>

namespace {

using Command = LongOptions::Command;

// A level as -z of a long run takes it: a whole number from -1 to 9, nothing else.
bool ParseLevel(const std::u16string& text, int32_t* level) {
  const bool negative = !text.empty() && text[0] == u'-';
  const std::u16string digits = text.substr(negative ? 1 : 0);
  if (digits.size() != 1 || digits[0] < u'0' || digits[0] > u'9') return false;
  const int32_t value = negative ? -(digits[0] - u'0') : digits[0] - u'0';
  if (value < -1) return false;
  *level = value;
  return true;
}

// An option that sets a bool member.
template <bool LongOptions::*member>
bool SetTrue(LongOptions* options, const std::u16string&, std::u16string, std::u16string*) {
  options->*member = true;
  return true;
}

// A repeatable option: each value is appended to a list member.
template <std::vector<std::u16string> LongOptions::*member>
bool Append(LongOptions* options, const std::u16string&, std::u16string value, std::u16string*) {
  (options->*member).push_back(std::move(value));
  return true;
}

// An option given at most once: `has` tells whether it was.
template <bool LongOptions::*has, std::u16string LongOptions::*member>
bool SetOnce(LongOptions* options, const std::u16string& shown, std::u16string value,
             std::u16string* error) {
  if (options->*has) {
    *error = shown + u": given twice";
    return false;
  }
  options->*has = true;
  options->*member = std::move(value);
  return true;
}

bool SetCreateDir(LongOptions* options, const std::u16string&, std::u16string value,
                  std::u16string*) {
  options->createDir = std::move(value);  // a later -c replaces the folder
  return true;
}

bool SetLevel(LongOptions* options, const std::u16string& shown, std::u16string value,
              std::u16string* error) {
  if (ParseLevel(value, &options->level)) return true;
  *error = shown + u" " + value + u": give a level from -1 to 9";
  return false;
}

constexpr CommandSet kSelecting = kWithExtract | kWithList | kWithTest;
constexpr const char16_t* kSelectionMisuse =
    u"--include, --exclude and --files-from: only with -x, --ls or --test";

// The order of the rows is the order of the checks against the command (the first
// option that does not go with it is the one named) and of --help's lines.
constexpr Flag kFlags[] = {
    {u"-x", nullptr, Command::kExtract, 0, nullptr, false, nullptr,
     u"extract into PKG.files (or DIR of --to); -d: log.txt, -v: dirs", Completion::kNone},
    {u"-c", u"DIR", Command::kCreate, 0, SetCreateDir, false, u"-l / -c / -r",
     u"write the names to a .lst.txt / create PKG from DIR / repack", Completion::kFolder,
     nullptr, u"give the folder"},
    {u"--test", nullptr, Command::kTest, 0, nullptr, false, u"--test / --ls",
     u"check every entry, writing nothing / list sizes and storage", Completion::kNone},
    {u"--ls", nullptr, Command::kList, 0, nullptr, false, nullptr, nullptr, Completion::kNone},
    {u"--json", nullptr, Command::kNone, kWithList | kWithTest, SetTrue<&LongOptions::json>,
     false, nullptr, u"with --ls or --test: JSON Lines instead (see the manual page)",
     Completion::kNone},
    {u"--cat", nullptr, Command::kCat, 0, nullptr, false, nullptr,
     u"the bytes of entry NAME on standard output", Completion::kNone},
    {u"--include", u"GLOB", Command::kNone, kSelecting, Append<&LongOptions::includes>, true,
     u"--include/--exclude GLOB", u"only / not the entries that match (repeatable)",
     Completion::kPattern, kSelectionMisuse},
    {u"--exclude", u"GLOB", Command::kNone, kSelecting, Append<&LongOptions::excludes>, true,
     nullptr, nullptr, Completion::kPattern, kSelectionMisuse},
    {u"--files-from", u"FILE", Command::kNone, kSelecting, Append<&LongOptions::filesFrom>, true,
     nullptr, u"each line of FILE (UTF-8; - for stdin) is one more --include", Completion::kFile,
     kSelectionMisuse},
    {u"--to", u"DIR", Command::kNone, kWithExtract,
     SetOnce<&LongOptions::hasTo, &LongOptions::to>, false, nullptr, nullptr,
     Completion::kFolder},
    {u"-d", nullptr, Command::kNone, kWithExtract, SetTrue<&LongOptions::logEntries>, false,
     nullptr, nullptr, Completion::kNone},
    {u"--delete", u"GLOB", Command::kEdit, kWithDelete, Append<&LongOptions::deletes>, true,
     nullptr, u"drop the entries that match GLOB (repeatable; before --add)",
     Completion::kPattern},
    {u"--add", u"DIR", Command::kEdit, kWithAdd,
     SetOnce<&LongOptions::hasAdd, &LongOptions::addDir>, false, nullptr,
     u"files below DIR replace the entries of their names, or append", Completion::kFolder},
    {u"-z", u"LEVEL", Command::kNone, kWithCreate | kWithAdd | kWithDelete, SetLevel, false,
     nullptr, u"level 0-9 (-1: zlib's default) for -c, -r, --add, --delete", Completion::kLevel,
     nullptr, u"give the level"},
    {u"--sort", nullptr, Command::kNone, kWithCreate | kWithAdd, SetTrue<&LongOptions::sort>,
     false, nullptr, u"with -c, --add: files in NTFS's order of names, on any host",
     Completion::kNone},
    {u"--hex-names", nullptr, Command::kNone,
     kWithExtract | kWithList | kWithTest | kWithCat | kWithDelete,
     SetTrue<&LongOptions::hexNames>, false, nullptr,
     u"NAME, GLOBs, list lines: hex of a name's bytes (name_bytes)", Completion::kNone,
     u"--hex-names: only with --cat, --delete, --include, --exclude or --files-from"},
    {u"--help", nullptr, Command::kHelp, 0, nullptr, false, nullptr, nullptr,
     Completion::kNone},
    {u"--version", nullptr, Command::kVersion, 0, nullptr, false, nullptr, nullptr,
     Completion::kNone},
};

constexpr const char16_t* kOriginalOnly[] = {u"-l", u"-r", u"-v"};

// One form of the usage: the options of the rows that go with `commands` stand
// between `lead` and `operands`. A form that fits whole behind the line before it
// follows it there, after " | ".
struct UsageForm {
  const char16_t* lead;
  CommandSet commands;
  const char16_t* operands;
};

constexpr UsageForm kUsage[] = {
    {u"-x", kWithExtract, u"PKG"},
    {u"--test|--ls", kWithTest | kWithList, u"PKG"},
    {u"", kWithAdd | kWithDelete, u"PKG"},
    {u"--cat", kWithCat, u"PKG NAME"},
    {u"--help | --version", 0, nullptr},
    {u"-l PKG | -c DIR", kWithCreate, u"PKG | -r [-z LEVEL] PKG"},
};

constexpr size_t kWidth = 79;        // one screen, without the line end
constexpr size_t kHelpColumn = 21;   // where the text of an option line begins
constexpr size_t kContinuation = 16;  // the indent of a usage line that goes on

}  // namespace

std::span<const Flag> Flags() { return kFlags; }

std::span<const char16_t* const> OriginalOnlyOptions() { return kOriginalOnly; }

CommandSet CommandBits(Command command, bool add, bool del) {
  switch (command) {
    case Command::kExtract:
      return kWithExtract;
    case Command::kCreate:
      return kWithCreate;
    case Command::kList:
      return kWithList;
    case Command::kTest:
      return kWithTest;
    case Command::kCat:
      return kWithCat;
    case Command::kEdit:
      return (add ? CommandSet{kWithAdd} : 0) | (del ? CommandSet{kWithDelete} : 0);
    default:
      return 0;
  }
}

std::u16string HelpText() {
  std::u16string text;
  std::u16string line = u"usage: quillo";
  for (size_t f = 0; f < std::size(kUsage); ++f) {
    const UsageForm& form = kUsage[f];
    std::vector<std::u16string> items;
    if (*form.lead) items.emplace_back(form.lead);
    for (const Flag& flag : kFlags) {
      if ((flag.with & form.commands) == 0) continue;
      std::u16string item(u"[");
      item.append(flag.name);
      if (flag.valueName) item.append(u" ").append(flag.valueName);
      item.append(flag.repeatable ? u"]..." : u"]");
      items.push_back(std::move(item));
    }
    if (form.operands) items.emplace_back(form.operands);
    size_t whole = 0;
    for (const std::u16string& item : items) whole += 1 + item.size();
    if (f > 0) {
      if (line.size() + 2 + whole <= kWidth) {
        line.append(u" |");
      } else {
        text.append(line).append(u"\n");
        line.assign(u"       quillo");
      }
    }
    for (const std::u16string& item : items) {
      if (line.size() + 1 + item.size() > kWidth) {
        text.append(line).append(u"\n");
        line.assign(kContinuation - 1, u' ');
      }
      line.append(u" ").append(item);
    }
  }
  text.append(line).append(u"\n");
  for (const Flag& flag : kFlags) {
    if (!flag.help) continue;
    std::u16string line(u"  ");
    if (flag.helpLabel) {
      line.append(flag.helpLabel);
    } else {
      line.append(flag.name);
      if (flag.valueName) line.append(u" ").append(flag.valueName);
    }
    line.append(line.size() + 2 < kHelpColumn ? kHelpColumn - line.size() : 2, u' ');
    text.append(line).append(flag.help).append(u"\n");
  }
  return text;
}
