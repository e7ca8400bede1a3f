// The fatal report and the signals of the POSIX layer: the new files of a replacement under way,
// which the report and every signal that ends the process remove first, and the holding of
// interrupts while a step and what records it must not be parted. Internal to platform/.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>

/// The new files that a fatal report or an interrupt removes: the new file of the replacement
/// under way, and the new name of its backup.
enum class TPending : size_t { NewFile = 0, BackupFile = 1 };

/// Records `name` in the open folder `folder` as the pending file `which`, so that a signal
/// handler can remove it. Hold interrupts (TInterruptsHeld) from its making until this.
void SetPending(TPending which, int folder, const std::string& name);

/// Forgets the pending file `which`: it is in place, or removed.
void ClearPending(TPending which);

/// Lets the interrupts held since HoldInterrupts (platform/replacement.h) through again.
void LetInterruptsThrough();

/// Holds the interrupt signals back while it lives, so that a step and what records it are
/// not parted by one.
struct TInterruptsHeld {
  sigset_t Previous;
  TInterruptsHeld();
  ~TInterruptsHeld();
  TInterruptsHeld(const TInterruptsHeld&) = delete;
  TInterruptsHeld& operator=(const TInterruptsHeld&) = delete;
};
