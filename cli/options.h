// A command line's options, each described once, in a table of TOption rows: getopt's arrays,
// the usage, the help's list of options and the checks of what goes together are all made from
// it. The program brings the table (cli/orbinel.cc) and does what each option asks.
//
// What a command does is its mode; each option goes with some modes. One mode is the command's
// when no option asks for another (PlainMode); each other mode has an option that asks for it,
// and may take arguments that are no options (--make-patch OLD NEW PATCH). An option alone
// (AloneMode: --help, --version) is the whole command, done as soon as it is met. Two options
// of one mode may exclude each other, for a reason the usage error gives.
//
// From the table, ReadCommand refuses, as usage errors and in this order: an unknown option, an
// option without its argument, too few or too many arguments that are no options, an option that
// goes only with modes other than the one asked for ("--force goes only with --make-patch"), the
// option of a mode with one that the mode does not take ("--list takes no --dry-run, --backup or
// --quiet": every such option, those that ask for a later mode first), and two options that
// exclude each other. An option given twice counts once, with its last argument.
//
// The usage has a line for each mode, the plain one first, then the other modes in the table's
// order, then the options alone, joined by " | ". A line names each option of the mode in the
// table's order, in brackets but for the mode's own; two that exclude each other share one pair
// of brackets. An option that goes with several modes is shown by its short form, if it has one,
// to keep the lines short; one of a single mode by its long form.
//
// A new option is a row of the table, its effect, its test and its documentation.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// A set of modes, as bits.
using TModes = unsigned;

/// The mode of a command when no option asks for another (for orbinel, the run).
constexpr TModes PlainMode = 1u << 0;

/// The mode of an option that is the whole command, done as soon as it is met.
constexpr TModes AloneMode = 1u << 31;

/// One option of a command line: a row of its table.
struct TOption {
  const char* Long;                ///< its long form, without "--": "dry-run"
  char Short = 0;                  ///< its short form, if it has one: 'n'
  const char* Argument = nullptr;  ///< the name of its argument, if it takes one: "DIR"
  TModes Goes = 0;                 ///< the modes it goes with
  TModes Asks = 0;                 ///< the mode it asks for (it goes with it), if it is one's
  const char* Operands = nullptr;  ///< the names of the mode's other arguments: "OLD NEW PATCH"
  const char* Excludes = nullptr;  ///< the long form of an option it never goes with
  const char* Because = nullptr;   ///< why not, as the usage error says it
  const char* Help;                ///< what it does, as the help says it (wrapped there)
};

/// The modes `option` goes with: those it goes with and the one it asks for.
constexpr TModes ModesOf(const TOption& option) {
  return option.Goes | option.Asks;
}

/// The place of the option whose long form is `name` in `options`; a name that is not there
/// makes the constant expression that asks for it fail to compile.
constexpr size_t OptionIndex(std::span<const TOption> options, std::string_view name) {
  for (size_t i = 0; i < options.size(); ++i) {
    if (options[i].Long == name) return i;
  }
  throw "no option of that name";
}

/// Whether each of `modes` but the plain mode and that of an option alone is one that an option
/// of `options` asks for.
constexpr bool AreAskedFor(std::span<const TOption> options, TModes modes) {
  for (const TOption& o : options) modes &= ~o.Asks;
  return (modes & ~(PlainMode | AloneMode)) == 0;
}

/// Whether `option`, a row of `options`, is one that ReadCommand and the usage can take: it has
/// its help, a letter if a short form, and some modes, each one that exists; alone, it goes with
/// nothing else; it asks for at most one mode, not the plain one, and only then takes other
/// arguments; an exclusion names an option of one of its modes, and why.
constexpr bool IsWellFormedOption(std::span<const TOption> options, const TOption& option) {
  const TModes modes = ModesOf(option);
  const char letter = option.Short;
  return option.Help != nullptr && modes != 0 && AreAskedFor(options, modes) &&
         (letter == 0 || (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) &&
         (modes == AloneMode || (modes & AloneMode) == 0) &&
         (option.Asks & (option.Asks - 1)) == 0 && (option.Asks & PlainMode) == 0 &&
         (option.Operands == nullptr || option.Asks != 0) &&
         (option.Excludes == nullptr) == (option.Because == nullptr) &&
         (option.Excludes == nullptr ||
          (ModesOf(options[OptionIndex(options, option.Excludes)]) & modes) != 0);
}

/// Whether `options` make a table that ReadCommand and the usage can take: each option is well
/// formed, and no two have a form in common or ask for the same mode.
constexpr bool IsWellFormed(std::span<const TOption> options) {
  for (size_t i = 0; i < options.size(); ++i) {
    const TOption& o = options[i];
    if (!IsWellFormedOption(options, o)) return false;
    for (size_t j = 0; j < i; ++j) {
      const TOption& p = options[j];
      if (std::string_view(p.Long) == o.Long || (o.Short != 0 && p.Short == o.Short)) return false;
      if (o.Asks != 0 && p.Asks == o.Asks) return false;
    }
  }
  return true;
}

/// What a command line asks for, as the table of its options reads it.
struct TCommand {
  std::string Error;  ///< what was wrong with it, for a usage error; empty if nothing
  /// For each option of the table, its argument ("" if it takes none), or null if not given.
  /// The command line is read no further than an option alone.
  std::vector<const char*> Given;
  std::vector<const char*> Operands;  ///< the arguments that are no options
};

/// Reads the command line `argv` (`argc` arguments, the program's name first) by the table
/// `options`, with getopt_long: options and other arguments in any order, "--" ending the
/// options, a long form shortened as long as it is not ambiguous.
TCommand ReadCommand(std::span<const TOption> options, int argc, char** argv);

/// How to use a command of `options` under the name `program`: "usage: PROGRAM ..." and a
/// line for each other mode, each line ending in a line feed.
std::string UsageOf(std::span<const TOption> options, const std::string& program);

/// The help's list of `options`: a line for each, its forms and argument ("  -C, --directory
/// DIR", "      --long-only"), then what it does, wrapped to 80 columns in a column of its own.
std::string HelpOf(std::span<const TOption> options);
