// README.txt (shell/README-windows.txt), the text for Windows users, held to the Windows tests:
// each exit code and each message it lists is one that they produce.
//
// What README.txt lists: the exit codes of its paragraph "Its exit code:" and the numbers of
// "Runtime error N" in its table "What the messages mean"; the messages of that table (each
// entry's first column, and what the table quotes); and every line of orbinel-cli's that it
// quotes anywhere ("orbinel: ..."). In its texts "..." stands for any text, XXXXXXXX for the
// place in a fatal report, XXXXXX for the six characters of a new file's name and N for a
// number; a reason of Windows' own is taken as the error code it stands for, in the words this
// system has for it (Wine's words are not always Windows').
//
// What the Windows tests produce: the cases of the command line's table
// (cli/command_line_cases_testing.h) in this system's words, which orbinel_cli_win32_cases runs;
// the boxes and fatal reports of the window's scenarios (shell/wine_test.sh); and what only a
// test of their own produces, in the list below, each with that test.

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/command_line_cases_testing.h"
#include "platform/system_reason_testing-win32.h"

namespace {

/// A source file of the project, whole; empty if it can't be read.
std::string SourceFile(const std::string& name) {
  std::ifstream in("Z:" ORBINEL_SOURCE_DIR "/" + name, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  std::erase(text, '\r');
  return text;
}

/// What a test outside the table produces, and the test: the name it has in its source file, or
/// none for a script that is a test of its own.
struct TProducedElsewhere {
  const char* What;  ///< an exit code, or a message in README.txt's way of writing it
  const char* Source;
  const char* Test;
};

const TProducedElsewhere ProducedElsewhere[] = {
    {"-1073741510", "cli/orbinel-cli-win32_test.cc",
     "AnInterruptedRunLeavesTheOldFileAndNothingBeside"},
    {"203", "cli/orbinel-cli-win32_test.cc", "ARunOutOfAddressSpaceEndsWith203AndLosesNothing"},
    {"101", "platform/signals-win32_test.cc",
     "TheFatalReportRemovesTheNewFilesAndExitsWithItsNumber"},
    {"Error reading Verdata.mul", "cli/orbinel-cli-win32_test.cc",
     "SaysThatAnInputChangedDuringTheRun"},
    {"Error reading Patchdata.mul", "cli/orbinel-cli-win32_test.cc",
     "SaysThatAnInputChangedDuringTheRun"},
    {"orbinel: verdata.mul: the old file is kept as ...\\verdata.mul.bak.XXXXXX, not as "
     "...\\verdata.mul.bak (held by another process)",
     "cli/orbinel-cli-win32_test.cc", "RunsTheBatchFileOfReadmeTxtAsItSays"},
    {"orbinel: can't write ...\\verdata.mul.XXXXXX: ...", "cli/orbinel-cli-fatal_test.sh", ""},
    {"orbinel: out of memory: ...", "cli/orbinel-cli-win32_test.cc",
     "ARunOutOfAddressSpaceEndsWith203AndLosesNothing"},
};

/// The reasons of Windows' own that README.txt quotes, and their error codes.
const std::pair<const char*, DWORD> WindowsReasons[] = {
    {"The system cannot find the file specified", ERROR_FILE_NOT_FOUND},
};

/// The lines of `text`.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

/// The lines of `text` from the one after `first` (which starts with it) up to the blank line
/// after them, the underline of a heading skipped.
std::vector<std::string> BlockAfter(const std::string& text, const std::string& first) {
  std::vector<std::string> block;
  bool on = false;
  for (const std::string& line : LinesOf(text)) {
    if (!on) {
      on = line.starts_with(first);
      if (on && line != first) block.push_back(line);
      continue;
    }
    if (line.find_first_not_of('-') == std::string::npos && block.empty()) continue;
    if (line.empty()) break;
    block.push_back(line);
  }
  return block;
}

/// `lines` as one text, each line's indent a single space.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    if (!text.empty()) text += ' ';
    text.append(line, start);
  }
  return text;
}

/// The texts in double quotes in `text` that begin with `start` (all of them, for none).
std::vector<std::string> Quoted(const std::string& text, const std::string& start = "") {
  std::vector<std::string> quoted;
  for (size_t at = 0; (at = text.find("\"" + start, at)) != std::string::npos;) {
    const size_t end = text.find('"', at + 1);
    if (end == std::string::npos) break;
    quoted.push_back(text.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return quoted;
}

/// What README.txt lists.
struct TListed {
  std::set<std::string> ExitCodes;
  std::set<std::string> Messages;
};

TListed ReadmeLists(const std::string& readme) {
  TListed listed;
  // The exit codes: the numbers of the paragraph, but for amounts ("2 GB") and hexadecimal.
  const std::string codes = Joined(BlockAfter(readme, "Its exit code:"));
  const std::regex number(R"((^|[^\w.-])(-?[0-9]+)(?![\w.]| GB| seconds| bytes))");
  for (std::sregex_iterator it(codes.begin(), codes.end(), number), end; it != end; ++it) {
    listed.ExitCodes.insert((*it)[2]);
  }
  // The table of messages: the first column, the numbers of its list, what it quotes.
  const std::vector<std::string> table = BlockAfter(readme, "What the messages mean");
  for (const std::string& line : table) {
    std::smatch found;
    if (std::regex_search(line, found, std::regex("^([^ ].*?)( {2,}|$)"))) {
      listed.Messages.insert(found[1]);
    } else if (std::regex_search(line, found, std::regex("^ +([0-9]+)  "))) {
      listed.ExitCodes.insert(found[1]);
    }
  }
  for (const std::string& message : Quoted(Joined(table))) listed.Messages.insert(message);
  // orbinel-cli's lines, wherever they are quoted.
  for (const std::string& message : Quoted(Joined(LinesOf(readme)), "orbinel: ")) {
    listed.Messages.insert(message);
  }
  return listed;
}

/// The pattern of a text in README.txt's way of writing it.
std::regex PatternOf(std::string text) {
  for (const auto& [words, code] : WindowsReasons) {
    for (size_t at; (at = text.find(words)) != std::string::npos;) {
      text.replace(at, std::string(words).size(), SystemReason(code));
    }
  }
  std::string pattern;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 3, "...") == 0) {
      pattern += ".*";
      i += 3;
    } else if (text.compare(i, 8, "XXXXXXXX") == 0) {
      pattern += "[0-9A-F]{8}";
      i += 8;
    } else if (text.compare(i, 6, "XXXXXX") == 0) {
      pattern += "[0-9A-Za-z]{6}";
      i += 6;
    } else if (text.compare(i, 16, "Runtime error N ") == 0) {
      pattern += "Runtime error +[0-9]+ ";
      i += 16;
    } else {
      if (std::string("\\^$.|?*+()[]{}").find(text[i]) != std::string::npos) pattern += '\\';
      pattern += text[i++];
    }
  }
  return std::regex(pattern);
}

/// What the Windows tests produce.
struct TProduced {
  std::set<std::string> ExitCodes;
  std::vector<std::string> Texts;  ///< messages, or whole outputs that hold them
};

/// What the table's cases produce, in this system's words.
void AddTheTable(TProduced& produced) {
  for (const TCommandLineCase& c : CommandLineCases(ThisSystem())) {
    produced.ExitCodes.insert(std::to_string(static_cast<int32_t>(c.Status)));
    for (const TText* text : {&c.Out, &c.Err}) {
      produced.Texts.push_back(text->Text);
      if (text->Match == TText::Fatal) {
        produced.Texts.push_back("Runtime error " + std::to_string(c.Status) + " at 00000000");
      }
      for (const std::string& piece : text->Holds) produced.Texts.push_back(piece);
    }
  }
}

/// What the window's scenarios show: the boxes they expect, and the numbers of the fatal
/// reports.
void AddTheWindowsScenarios(TProduced& produced) {
  const std::string script = SourceFile("shell/wine_test.sh");
  const std::regex box(R"re((?:expect_box Orbinel|missing [a-z.]+) (?:"([^"]*)"|([^ "]+)))re");
  const std::regex fatal(R"((?:^|\s)(?:fatal|expect_fatal_box) ([0-9]+)\b)");
  for (const std::string& line : LinesOf(script)) {
    std::smatch found;
    if (std::regex_search(line, found, box)) {
      produced.Texts.push_back(found[1].matched ? found[1] : found[2]);
    }
    if (std::regex_search(line, found, fatal)) {
      produced.ExitCodes.insert(found[1]);
      produced.Texts.push_back("Runtime error " + found[1].str() + " at 00000000");
    }
  }
}

/// What the list above says its tests produce, where they are there to produce it.
void AddTheList(TProduced& produced) {
  for (const TProducedElsewhere& p : ProducedElsewhere) {
    const std::string source = SourceFile(p.Source);
    const bool there = *p.Test == '\0'
                           ? !source.empty()
                           : source.find(std::string(", ") + p.Test + ")") != std::string::npos;
    if (!there) {
      ADD_FAILURE() << p.Source << " has no test " << p.Test << ", which is to produce " << p.What;
      continue;
    }
    const std::string what = p.What;
    if (std::regex_match(what, std::regex("-?[0-9]+"))) {
      produced.ExitCodes.insert(what);
    } else {
      produced.Texts.push_back(what);
    }
  }
}

TEST(ReadmeTxtTest, ListsOnlyExitCodesAndMessagesThatTheWindowsTestsProduce) {
  const std::string readme = SourceFile("shell/README-windows.txt");
  ASSERT_FALSE(readme.empty()) << "can't read README.txt";
  const TListed listed = ReadmeLists(readme);
  TProduced produced;
  AddTheTable(produced);
  AddTheWindowsScenarios(produced);
  AddTheList(produced);
  // The parts of README.txt that these are taken from are there.
  EXPECT_TRUE(listed.ExitCodes.count("0") && listed.ExitCodes.count("217"))
      << "README.txt's exit codes or its list of fatal reports are not where they were";
  EXPECT_TRUE(listed.Messages.count("Error opening Verdata.mul"))
      << "README.txt's table of messages is not where it was";
  for (const std::string& code : listed.ExitCodes) {
    EXPECT_TRUE(produced.ExitCodes.count(code))
        << "README.txt lists the exit code " << code << ", which no Windows test produces";
  }
  for (const std::string& message : listed.Messages) {
    const std::regex pattern = PatternOf(message);
    EXPECT_TRUE(
        std::any_of(produced.Texts.begin(), produced.Texts.end(),
                    [&](const std::string& text) { return std::regex_search(text, pattern); }))
        << "README.txt lists the message \"" << message << "\", which no Windows test produces";
  }
}

}  // namespace
