#include "platform/signals-posix.h"

#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/fatal_report.h"
#include "platform/replacement.h"
#include "platform/words.h"

extern "C" const char __executable_start[];  // the first byte of the program's image

namespace {

/// A new file that is not yet in place, held so that a signal handler can remove it: its folder
/// (an open descriptor) and its name there in a fixed buffer, and a flag set only once both are
/// there.
struct TPendingFile {
  int Folder = -1;
  char Name[256];
  volatile sig_atomic_t Set = 0;
};

/// The new file of the replacement under way, and the new file of its backup (TPending).
TPendingFile PendingFiles[2];

/// Removes the pending files; safe in a signal handler.
void RemovePendingFiles() {
  for (TPendingFile& pending : PendingFiles) {
    if (pending.Set) unlinkat(pending.Folder, pending.Name, 0);
  }
}

/// Writes the whole of `text` to standard error, using nothing but the system call.
void WriteToStandardError(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t done = write(STDERR_FILENO, text, length);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    text += done;
    length -= static_cast<size_t>(done);
  }
}

/// Writes the line "orbinel: `cause`" to standard error, using nothing but the system call.
void WriteCauseLine(const char* cause) {
  WriteToStandardError("orbinel: ", 9);
  WriteToStandardError(cause, std::strlen(cause));
  WriteToStandardError("\n", 1);
}

/// Ends the process with the fatal report of `number` at `place`, after the line that says
/// what failed, `cause`. Takes no memory, so that a crash handler may call it.
[[noreturn]] void ReportAndExit(uint32_t number, const void* place, const char* cause) {
  RemovePendingFiles();
  const auto location = static_cast<uint32_t>(static_cast<const char*>(place) - __executable_start);
  char text[FatalReportLength + 2];
  FormatFatalReport(number, location, reinterpret_cast<char(&)[FatalReportLength + 1]>(text));
  text[FatalReportLength] = '\n';
  WriteCauseLine(cause);
  WriteToStandardError(text, FatalReportLength + 1);
  _exit(static_cast<int>(number));
}

/// What the fatal report of `number` says failed, as this system has it.
const char* CauseOf(uint32_t number) {
  return FatalCause(number, OutOfMemoryWords(/*thirtyTwoBitWindows=*/false));
}

/// The instruction that a signal interrupted, from the context the system hands the handler.
const void* InterruptedInstruction(const void* context) {
  const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(machine->gregs[REG_RIP]);
#elif defined(__i386__)
  return reinterpret_cast<const void*>(machine->gregs[REG_EIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(machine->pc);
#else
#error "the program counter of a signal's context is not known for this processor"
#endif
}

void OnCrash(int signal, siginfo_t*, void* context) {
  // "the program met a fault in its own code (Segmentation fault)", put together in place.
  static char cause[160];
  const char* const parts[] = {FaultWords, " (", sigdescr_np(signal), ")"};
  size_t used = 0;
  for (const char* part : parts) {
    for (; part != nullptr && *part != '\0' && used + 1 < sizeof cause; ++part) {
      cause[used++] = *part;
    }
  }
  cause[used] = '\0';
  ReportAndExit(UnhandledError, InterruptedInstruction(context), cause);
}

/// An interrupt or a request to end: the new files go, then the signal ends the process as it
/// would have, so that the caller sees which signal it was.
void OnInterrupt(int signal) {
  RemovePendingFiles();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  raise(signal);
  // The other interrupts stay held, so that this one ends the process, here and now.
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, signal);
  sigprocmask(SIG_UNBLOCK, &just, nullptr);
}

/// The signals that end a run on request, or whose default action would end the process
/// without a word: each removes the new files and then ends the process as the signal does
/// (a shell sees 128 + its number). Besides these, every real-time signal (SIGRTMIN to
/// SIGRTMAX, whose numbers are known only at run time) is one; InterruptSignalSet has them all.
/// SIGABRT belongs here, with SIGQUIT: abort() ends a process so that it leaves a core, and so
/// does this once the files are gone. Not here: the signals of a fault in the program's own
/// instructions (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS), which end it through the
/// fatal report (217), and SIGXFSZ and SIGPIPE, which are ignored so that the write that meets
/// them fails with an error the run answers. SIGKILL and SIGSTOP can't be handled.
constexpr int InterruptSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGABRT,
                                    SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                    SIGXCPU, SIGPWR,  SIGIO,   SIGSTKFLT};

/// The signals of a fault in the program's own instructions, which end it with the fatal report.
constexpr int CrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};

/// InterruptSignals and the real-time signals, as a set.
sigset_t InterruptSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : InterruptSignals) sigaddset(&set, signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
  return set;
}

/// The signal mask before HoldInterrupts, while interrupts are held.
sigset_t MaskBeforeHold;
bool InterruptsHeld = false;

}  // namespace

void SetPending(TPending which, int folder, const std::string& name) {
  TPendingFile& pending = PendingFiles[static_cast<size_t>(which)];
  pending.Set = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pending.Folder = folder;
  std::snprintf(pending.Name, sizeof pending.Name, "%s", name.c_str());
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pending.Set = name.size() < sizeof pending.Name;
}

void ClearPending(TPending which) {
  PendingFiles[static_cast<size_t>(which)].Set = 0;
}

void LetInterruptsThrough() {
  if (!InterruptsHeld) return;
  InterruptsHeld = false;
  sigprocmask(SIG_SETMASK, &MaskBeforeHold, nullptr);
}

TInterruptsHeld::TInterruptsHeld() {
  const sigset_t held = InterruptSignalSet();
  sigprocmask(SIG_BLOCK, &held, &Previous);
}

TInterruptsHeld::~TInterruptsHeld() {
  sigprocmask(SIG_SETMASK, &Previous, nullptr);
}

void HoldInterrupts() {
  if (InterruptsHeld) return;
  const sigset_t held = InterruptSignalSet();
  sigprocmask(SIG_BLOCK, &held, &MaskBeforeHold);
  InterruptsHeld = true;
}

[[gnu::noinline]] void FatalError(uint32_t number) {
  ReportAndExit(number, __builtin_return_address(0), CauseOf(number));
}

[[gnu::noinline]] void FatalError(uint32_t number, const std::string& cause) {
  RecordFatalCause(number, cause);
  ReportAndExit(number, __builtin_return_address(0), CauseOf(number));
}

void InstallLastChanceHandler() {
  std::set_terminate(FatalErrorOnTerminate);
  struct sigaction crash {};
  crash.sa_sigaction = OnCrash;
  crash.sa_flags = SA_SIGINFO | SA_RESETHAND;
  for (int signal : CrashSignals) sigaction(signal, &crash, nullptr);
  // While one interrupt is handled, the others wait: the first one decides how the process ends.
  struct sigaction interrupt {};
  interrupt.sa_handler = OnInterrupt;
  interrupt.sa_mask = InterruptSignalSet();
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&interrupt.sa_mask, signal) == 1) sigaction(signal, &interrupt, nullptr);
  }
  // A write beyond the file size limit, or to a closed pipe, fails with an error (EFBIG,
  // EPIPE) that the program answers, instead of ending the process on the spot.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int signal : {SIGXFSZ, SIGPIPE}) sigaction(signal, &ignore, nullptr);
}
