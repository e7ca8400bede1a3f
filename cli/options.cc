// Reading a command line by its table of options, and its usage and help made from the table.

#include "cli/options.h"

#include <getopt.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace {

/// The value getopt_long returns for the option at place i of a table that has no short form:
/// FirstLongOnly + i, past every character.
constexpr int FirstLongOnly = 256;

/// The width of the help's lines.
constexpr size_t HelpWidth = 80;

/// "--dry-run".
std::string LongForm(const TOption& option) {
  return std::string("--") + option.Long;
}

/// `words`, with `between` between each two.
std::string Joined(const std::vector<std::string>& words, const char* between) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += between;
    text += words[i];
  }
  return text;
}

/// `words` as a sentence lists them: "a", "a or b", "a, b or c", with `last` for "or".
std::string Listed(const std::vector<std::string>& words, const char* last) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += i + 1 == words.size() ? std::string(" ") + last + " " : ", ";
    text += words[i];
  }
  return text;
}

/// The words of `text`, split at spaces; none if it is null.
std::vector<std::string> Words(const char* text) {
  std::vector<std::string> words;
  if (text == nullptr) return words;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t end = std::min(rest.find(' '), rest.size());
    if (end > 0) words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return words;
}

/// Whether `a` and `b` exclude each other.
bool Exclude(const TOption& a, const TOption& b) {
  return (a.Excludes != nullptr && b.Long == std::string_view(a.Excludes)) ||
         (b.Excludes != nullptr && a.Long == std::string_view(b.Excludes));
}

/// What getopt_long returns for the option at place `i` of `options`: its short form, or, if it
/// has none, FirstLongOnly + i.
int ValueOf(std::span<const TOption> options, size_t i) {
  return options[i].Short != 0 ? options[i].Short : FirstLongOnly + static_cast<int>(i);
}

/// The place in `options` of the option that getopt_long returned `value` for, or the size of
/// `options` if none.
size_t PlaceOf(std::span<const TOption> options, int value) {
  for (size_t i = 0; i < options.size(); ++i) {
    if (ValueOf(options, i) == value) return i;
  }
  return options.size();
}

/// The option that `written`, a long form with "=VALUE", names (in full or by a beginning that
/// only it has) if that option takes no argument; the size of `options` if none.
size_t GivenAnArgument(std::span<const TOption> options, const std::string& written) {
  const size_t equals = written.find('=');
  if (!written.starts_with("--") || equals == std::string::npos) return options.size();
  const std::string name = written.substr(2, equals - 2);
  size_t found = options.size();
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string_view longName = options[i].Long;
    if (longName == name) return options[i].Argument == nullptr ? i : options.size();
    if (!longName.starts_with(name)) continue;
    if (found != options.size()) return options.size();
    found = i;
  }
  return found != options.size() && options[found].Argument == nullptr ? found : options.size();
}

/// What is wrong with the option `written` that getopt_long refused, as written: a long form
/// given an argument it does not take, one without the argument it needs, or an unknown option
/// (an unknown short one by its character). getopt_long's own word for which it was differs
/// between C libraries, so the option's form decides.
std::string Refused(std::span<const TOption> options, const std::string& written, bool missing) {
  const size_t given = GivenAnArgument(options, written);
  if (given < options.size()) {
    return std::string("option '--") + options[given].Long + "' takes no argument";
  }
  if (missing) return "option '" + written + "' needs an argument";
  const std::string named = optopt != 0 && optopt < FirstLongOnly
                                ? std::string("-") + static_cast<char>(optopt)
                                : written;
  return "unknown option '" + named + "'";
}

/// Reads the options of `argv` into `command`, up to the first option alone. False on an
/// unknown option or one without its argument, with what is wrong in command.Error.
bool ReadOptions(std::span<const TOption> options, int argc, char** argv, TCommand& command) {
  std::string shorts = ":";
  std::vector<option> longs;
  for (size_t i = 0; i < options.size(); ++i) {
    const TOption& o = options[i];
    if (o.Short != 0)
      shorts += o.Argument != nullptr ? std::string{o.Short, ':'} : std::string{o.Short};
    longs.push_back({o.Long, o.Argument != nullptr ? required_argument : no_argument, nullptr,
                     ValueOf(options, i)});
  }
  longs.push_back({nullptr, 0, nullptr, 0});
  opterr = 0;
  for (int value; (value = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1;) {
    const size_t i = PlaceOf(options, value);
    if (value == ':' || i == options.size()) {
      command.Error = Refused(options, argv[optind - 1], value == ':');
      return false;
    }
    command.Given[i] = options[i].Argument != nullptr ? optarg : "";
    if (ModesOf(options[i]) == AloneMode) return true;
  }
  command.Operands.assign(argv + optind, argv + argc);
  return true;
}

/// The place of the option that asks for the mode of `command`: the first given that asks
/// for one; the size of `options` for the plain mode.
size_t AskingOption(std::span<const TOption> options, const TCommand& command) {
  for (size_t i = 0; i < options.size(); ++i) {
    if (command.Given[i] != nullptr && options[i].Asks != 0) return i;
  }
  return options.size();
}

/// What is wrong with the number of arguments of `command` that are no options, for the mode
/// that the option at `asking` asks for; empty if nothing.
std::string OperandsMisfit(std::span<const TOption> options, const TCommand& command,
                           size_t asking) {
  const std::vector<std::string> names =
      Words(asking < options.size() ? options[asking].Operands : nullptr);
  if (command.Operands.size() < names.size()) {
    return LongForm(options[asking]) + " needs " + Listed(names, "and");
  }
  if (command.Operands.size() > names.size()) {
    return std::string("unexpected argument '") + command.Operands[names.size()] + "'";
  }
  return {};
}

/// "--force goes only with --make-patch", of the first option of `command` that goes with
/// neither its mode `mode` nor the plain mode (but for those that ask for a mode); empty if none
/// does.
std::string OnlyWithMisfit(std::span<const TOption> options, const TCommand& command, TModes mode) {
  for (size_t i = 0; i < options.size(); ++i) {
    const TModes modes = ModesOf(options[i]);
    if (command.Given[i] == nullptr || options[i].Asks != 0 || (modes & (mode | PlainMode)) != 0)
      continue;
    std::vector<std::string> askers;
    for (const TOption& o : options) {
      if ((o.Asks & modes) != 0) askers.push_back(LongForm(o));
    }
    return LongForm(options[i]) + " goes only with " + Listed(askers, "or");
  }
  return {};
}

/// "--list takes no --dry-run, --backup or --quiet", if `command` gives an option with the one
/// at `asking` that its mode does not take; empty if not. It names every option that could be
/// so given: those that ask for a later mode, then those of the plain mode.
std::string ForeignMisfit(std::span<const TOption> options, const TCommand& command,
                          size_t asking) {
  const TModes mode = options[asking].Asks;
  std::vector<std::string> foreign;
  bool given = false;
  for (const bool asks : {true, false}) {
    for (size_t i = asks ? asking + 1 : 0; i < options.size(); ++i) {
      const TOption& o = options[i];
      const bool other = asks ? o.Asks != 0 : o.Asks == 0 && (o.Goes & PlainMode) != 0;
      if (!other || (ModesOf(o) & mode) != 0) continue;
      foreign.push_back(LongForm(o));
      given = given || command.Given[i] != nullptr;
    }
  }
  return given ? LongForm(options[asking]) + " takes no " + Listed(foreign, "or") : "";
}

/// "a dry run keeps no backup: --backup and --dry-run don't go together", of the first option
/// of `command` given with one it excludes; empty if none is.
std::string ExcludedMisfit(std::span<const TOption> options, const TCommand& command) {
  for (size_t i = 0; i < options.size(); ++i) {
    const TOption& o = options[i];
    if (command.Given[i] == nullptr || o.Excludes == nullptr) continue;
    if (command.Given[OptionIndex(options, o.Excludes)] == nullptr) continue;
    return std::string(o.Because) + ": " + LongForm(o) + " and --" + o.Excludes +
           " don't go together";
  }
  return {};
}

/// How an option is shown in the usage: by its short form if it goes with several modes and
/// has one, else by its long form; then its argument.
std::string UsageForm(const TOption& option) {
  const TModes modes = ModesOf(option);
  std::string form = option.Short != 0 && (modes & (modes - 1)) != 0
                         ? std::string{'-', option.Short}
                         : LongForm(option);
  if (option.Argument != nullptr) form += std::string(" ") + option.Argument;
  return form;
}

/// The usage's words for the mode `mode`, after the program's name.
std::string UsageLine(std::span<const TOption> options, TModes mode) {
  std::vector<std::string> words;
  std::vector<bool> shown(options.size(), false);
  for (size_t i = 0; i < options.size(); ++i) {
    const TOption& o = options[i];
    if ((ModesOf(o) & mode) == 0 || shown[i]) continue;
    if (o.Asks != 0) {
      words.push_back(UsageForm(o));
      if (o.Operands != nullptr) words.emplace_back(o.Operands);
      continue;
    }
    // This option, and those of the mode after it that exclude it, in one pair of brackets.
    std::vector<std::string> forms;
    for (size_t j = i; j < options.size(); ++j) {
      if (j != i && !((ModesOf(options[j]) & mode) != 0 && Exclude(o, options[j]))) continue;
      forms.push_back(UsageForm(options[j]));
      shown[j] = true;
    }
    words.push_back('[' + Joined(forms, " | ") + ']');
  }
  return Joined(words, " ");
}

/// "  -C, --directory DIR": the forms and argument of `option` on its line of the help.
std::string HelpForms(const TOption& option) {
  std::string forms =
      option.Short != 0 ? std::string{' ', ' ', '-', option.Short, ',', ' '} : std::string(6, ' ');
  forms += LongForm(option);
  if (option.Argument != nullptr) forms += std::string(" ") + option.Argument;
  return forms;
}

}  // namespace

TCommand ReadCommand(std::span<const TOption> options, int argc, char** argv) {
  TCommand command;
  command.Given.assign(options.size(), nullptr);
  if (!ReadOptions(options, argc, argv, command)) return command;
  for (size_t i = 0; i < options.size(); ++i) {
    if (command.Given[i] != nullptr && ModesOf(options[i]) == AloneMode) return command;
  }
  const size_t asking = AskingOption(options, command);
  const bool plain = asking == options.size();
  command.Error = OperandsMisfit(options, command, asking);
  if (command.Error.empty()) {
    command.Error = OnlyWithMisfit(options, command, plain ? PlainMode : options[asking].Asks);
  }
  if (command.Error.empty() && !plain) command.Error = ForeignMisfit(options, command, asking);
  if (command.Error.empty()) command.Error = ExcludedMisfit(options, command);
  return command;
}

std::string UsageOf(std::span<const TOption> options, const std::string& program) {
  // The plain mode, then each that an option asks for, then the options alone.
  std::vector<std::string> lines = {UsageLine(options, PlainMode)};
  std::vector<std::string> alone;
  for (const TOption& o : options) {
    if (o.Asks != 0) lines.push_back(UsageLine(options, o.Asks));
    if (ModesOf(o) == AloneMode) alone.push_back(UsageForm(o));
  }
  if (!alone.empty()) lines.push_back(Joined(alone, " | "));
  std::string usage;
  for (const std::string& line : lines) {
    usage.append(usage.empty() ? "usage: " : "       ").append(program);
    if (!line.empty()) usage.append(" ").append(line);
    usage += '\n';
  }
  return usage;
}

std::string HelpOf(std::span<const TOption> options) {
  size_t column = 0;
  for (const TOption& o : options) column = std::max(column, HelpForms(o).size() + 2);
  std::string help;
  for (const TOption& o : options) {
    std::string line = HelpForms(o);
    for (const std::string& word : Words(o.Help)) {
      if (line.size() < column) {
        line.resize(column, ' ');
      } else if (line.size() + 1 + word.size() > HelpWidth) {
        help += line + "\n";
        line = std::string(column, ' ');
      } else {
        line += ' ';
      }
      line += word;
    }
    help += line + "\n";
  }
  return help;
}
