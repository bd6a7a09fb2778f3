// flag_table_test.cpp - the manual page and the bash completion against the one
// table of options (tool/flags.h): every option there, no other, each with its value
// and what the shell offers after it, and each command's synopsis line naming
// exactly the options that command accepts.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "flags.h"
#include "test_util.h"

namespace {

using Command = LongOptions::Command;

std::string U8(const char16_t* text) { return testutil::U8(text); }

// A file of the source tree, or nullopt when this run cannot read it: the suite may
// run as another user from a copy of the binaries, and on Windows the tree's Linux
// path is reached through Wine's drive Z:.
std::optional<std::string> SourceFile(const std::string& relative) {
  std::string path = std::string(QUILLO_SOURCE_DIR) + "/" + relative;
  if (testutil::kWindowsHost && !path.empty() && path[0] == '/') path = "Z:" + path;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

#define READ_SOURCE_OR_SKIP(var, relative)                                                   \
  const std::optional<std::string> var##_read = SourceFile(relative);                        \
  if (!var##_read) GTEST_SKIP() << relative << " cannot be read from " << QUILLO_SOURCE_DIR; \
  const std::string& var = *var##_read

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// Roff's escaped minus as the plain one, without quotes and zero-width breaks.
std::string Plain(std::string word) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word.compare(i, 2, "\\-") == 0) {
      out += '-';
      ++i;
    } else if (word.compare(i, 2, "\\&") == 0) {
      ++i;
    } else if (word[i] != '"') {
      out += word[i];
    }
  }
  return out;
}

bool IsOptionWord(const std::string& word) {
  return word.size() > 1 && word[0] == '-' && word != "-" &&
         !std::isdigit(static_cast<unsigned char>(word[1]));
}

const Flag* Row(const std::string& name) {
  for (const Flag& flag : Flags()) {
    if (U8(flag.name) == name) return &flag;
  }
  return nullptr;
}

// Every option the tool knows: the rows, and the original's letters that runs
// with long options refuse.
std::set<std::string> AllOptions() {
  std::set<std::string> all;
  for (const Flag& flag : Flags()) all.insert(U8(flag.name));
  for (const char16_t* name : OriginalOnlyOptions()) all.insert(U8(name));
  return all;
}

// The lines of a section: from ".SH TITLE" to the next ".SH" (or ".SS", with
// `subsections` false).
std::vector<std::string> Section(const std::vector<std::string>& lines, const std::string& title,
                                 bool subsections) {
  std::vector<std::string> out;
  bool inside = false;
  for (const std::string& line : lines) {
    if (line.rfind(".SH ", 0) == 0) {
      if (inside) break;
      inside = line == ".SH " + title;
      continue;
    }
    if (inside && !subsections && line.rfind(".SS ", 0) == 0) break;
    if (inside) out.push_back(line);
  }
  return out;
}

// The headers of the option lists (".TP" then ".B -x" or ".BI --to " dir""): the
// option and its value ("" for none).
std::map<std::string, std::string> ListedOptions(const std::vector<std::string>& section) {
  std::map<std::string, std::string> listed;
  for (size_t i = 0; i + 1 < section.size(); ++i) {
    if (section[i] != ".TP") continue;
    const std::vector<std::string> words = Words(section[i + 1]);
    if (words.size() < 2) continue;
    const std::string name = Plain(words[1]);
    if (!IsOptionWord(name)) continue;
    std::string value;
    for (size_t w = 2; w < words.size(); ++w) value += Plain(words[w]);
    listed[name] = value;
  }
  return listed;
}

// What the synopsis of a run with `command` must name: the command and every
// option that goes with it.
std::set<std::string> Accepted(const std::string& command) {
  std::set<std::string> names;
  const Flag* row = Row(command);
  if (row && (row->command == Command::kHelp || row->command == Command::kVersion)) {
    return {"--help", "--version"};
  }
  // A line that begins with no command is the edit: --add and --delete are its parts.
  const CommandSet with = row && row->command != Command::kEdit
                              ? CommandBits(row->command)
                              : CommandBits(Command::kEdit, true, true);
  if (row && row->command != Command::kEdit) names.insert(command);
  for (const Flag& flag : Flags()) {
    if (flag.with & with) names.insert(U8(flag.name));
  }
  return names;
}

TEST(FlagTableTest, TheManualListsEveryOptionWithItsValue) {
  READ_SOURCE_OR_SKIP(manual, "doc/quillo.1");
  const std::vector<std::string> lines = SplitLines(manual);

  // Every option has its paragraph, and no other option has one.
  std::set<std::string> listed;
  for (const char* section : {"COMMANDS", "OPTIONS", "LONG OPTIONS"}) {
    for (const auto& [name, value] : ListedOptions(Section(lines, section, false))) {
      listed.insert(name);
    }
  }
  EXPECT_EQ(AllOptions(), listed);

  // LONG OPTIONS holds the "--" rows, each with the value of the row.
  std::map<std::string, std::string> wanted;
  for (const Flag& flag : Flags()) {
    if (U8(flag.name).rfind("--", 0) != 0) continue;
    std::string value = flag.valueName ? U8(flag.valueName) : "";
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    wanted[U8(flag.name)] = value;
  }
  EXPECT_EQ(wanted, ListedOptions(Section(lines, "LONG OPTIONS", false)));
}

// Each line of the synopsis that holds a long option is a run with long options: it
// names exactly the options its command goes with, and "]..." after those that may
// be repeated.
TEST(FlagTableTest, EachSynopsisLineNamesWhatItsCommandAccepts) {
  READ_SOURCE_OR_SKIP(manual, "doc/quillo.1");
  std::vector<std::vector<std::string>> synopsis(1);
  for (const std::string& line : Section(SplitLines(manual), "SYNOPSIS", true)) {
    if (line == ".br") {
      synopsis.emplace_back();
    } else {
      synopsis.back().push_back(line);
    }
  }
  std::set<std::string> commandsSeen;
  for (const std::vector<std::string>& macros : synopsis) {
    std::vector<std::string> options;
    std::set<std::string> repeated;
    for (size_t m = 0; m < macros.size(); ++m) {
      for (const std::string& word : Words(macros[m])) {
        const std::string name = Plain(word);
        if (!IsOptionWord(name)) continue;
        options.push_back(name);
        // The value and its "]..." are on this macro line or the next.
        std::string rest = macros[m];
        if (m + 1 < macros.size() && !macros[m + 1].empty() &&
            macros[m + 1].find("\\-") == std::string::npos) {
          rest += " " + macros[m + 1];
        }
        if (rest.find("]...") != std::string::npos) repeated.insert(name);
      }
    }
    const bool longRun = std::any_of(options.begin(), options.end(),
                                     [](const std::string& o) { return o.rfind("--", 0) == 0; });
    if (!longRun) continue;  // the original's command lines
    const std::string command = Row(options[0]) && Row(options[0])->command != Command::kNone &&
                                        Row(options[0])->command != Command::kEdit
                                    ? options[0]
                                    : "";
    commandsSeen.insert(command);
    const std::string shown = command.empty() ? "the edit" : command;
    EXPECT_EQ(Accepted(command), std::set<std::string>(options.begin(), options.end()))
        << "the synopsis of " << shown;
    for (const std::string& option : options) {
      const Flag* row = Row(option);
      ASSERT_NE(nullptr, row) << option << " in the synopsis of " << shown;
      EXPECT_EQ(row->repeatable, repeated.count(option) > 0)
          << option << " in the synopsis of " << shown << ": \"...\" when it may be repeated";
    }
  }
  EXPECT_EQ((std::set<std::string>{"-x", "-c", "--test", "--ls", "--cat", "--diff", "", "--help",
                                   "--mount", "--unmount"}),
            commandsSeen);
}

// The completion script: the options it offers are every option, and after each
// one with a value it offers what the row says.
TEST(FlagTableTest, TheCompletionOffersEveryOptionAndWhatFollowsIt) {
  READ_SOURCE_OR_SKIP(script, "packaging/bash-completion/quillo");
  const std::vector<std::string> lines = SplitLines(script);

  std::set<std::string> offered;
  for (const std::string& line : lines) {
    const size_t at = line.find("local options=$'");
    if (at == std::string::npos) continue;
    const size_t start = at + 16;
    const std::string list = line.substr(start, line.find('\'', start) - start);
    // The options stand between the "\n" of $'...'.
    for (size_t from = 0; from <= list.size();) {
      size_t cut = list.find("\\n", from);
      if (cut == std::string::npos) cut = list.size();
      offered.insert(list.substr(from, cut - from));
      from = cut + 2;
    }
  }
  EXPECT_EQ(AllOptions(), offered);

  // The arms of `case $prev in`: "-c | --to | --add)" up to ";;".
  std::map<std::string, Completion> arms;
  bool inCase = false;
  std::vector<std::string> names;
  Completion kind = Completion::kPattern;
  for (const std::string& line : lines) {
    if (line.find("case $prev in") != std::string::npos) {
      inCase = true;
      continue;
    }
    if (!inCase) continue;
    if (line.find("esac") != std::string::npos) break;
    const size_t first = line.find_first_not_of(' ');
    const std::string trimmed = first == std::string::npos ? std::string() : line.substr(first);
    if (names.empty() && !trimmed.empty() && trimmed.back() == ')') {
      for (const std::string& word : Words(trimmed.substr(0, trimmed.size() - 1))) {
        if (word != "|") names.push_back(word);
      }
      kind = Completion::kPattern;  // an arm that offers nothing
    } else if (trimmed.find("compgen -W $'-1") != std::string::npos) {
      kind = Completion::kLevel;
    } else if (trimmed.find("compgen -d") != std::string::npos) {
      kind = Completion::kFolder;
    } else if (trimmed.find("compgen -f") != std::string::npos) {
      kind = Completion::kFile;
    } else if (trimmed == ";;") {
      for (const std::string& name : names) arms[name] = kind;
      names.clear();
    }
  }
  std::map<std::string, Completion> wanted;
  for (const Flag& flag : Flags()) {
    if (flag.completion != Completion::kNone) wanted[U8(flag.name)] = flag.completion;
  }
  EXPECT_EQ(wanted, arms);
}

// What --help shows is drawn from the rows: each row is named on it, with its value.
TEST(FlagTableTest, HelpNamesEveryRowWithItsValue) {
  const testutil::RunResult help = testutil::RunTool({"--help"});
  ASSERT_EQ(0, help.exitCode);
  for (const Flag& flag : Flags()) {
    std::string shown = U8(flag.name);
    if (flag.valueName) shown.append(" ").append(U8(flag.valueName));
    EXPECT_NE(std::string::npos, help.out.find(shown)) << shown;
  }
}

}  // namespace
