// The new files that a fatal report or a console's interrupt removes, and the steps that make
// one and record its name, which an interrupt waits for. Internal to platform/ (see
// base-win32.h for the rooms); FatalError, InstallLastChanceHandler and HoldInterrupts are
// platform.h's.
#pragma once

#include <cstddef>
#include <string>

/// Which new file of a replacement a pending name is: the new file, or the backup's new name.
constexpr size_t NewFile = 0, BackupFile = 1;

/// Records `path` (the wide form for the file calls) as the pending file `which`, which a fatal
/// report or an interrupt removes until ClearPending.
void SetPending(size_t which, const std::wstring& path);

/// Forgets the pending file `which`: it is in place, or gone.
void ClearPending(size_t which);

/// Removes the name `path` (the wide form for the file calls) as DeleteFileW does, also where
/// the file has the Read-only attribute, which DeleteFileW refuses (and Wine gives a new file
/// whose access list lets no one write it): the attribute is cleared for the removal and set
/// again, so that another name of the same file (a backup's link to the target) keeps it. Takes
/// no memory, so that a fatal report may call it. False, with the system's error, if it can't.
bool RemoveName(const wchar_t* path);

/// Installs the handler of a console's interrupts once: when the program starts, and where a
/// program has not, when its first replacement begins.
void InstallInterruptHandler();

/// Holds an interrupt back while a step makes a new file and records its name (SetPending),
/// unless interrupts are held already, since HoldInterrupts.
void BeginPlacing();

/// Ends what BeginPlacing began; the system's error of the step stays as it was.
void EndPlacing();

/// Lets an interrupt held since HoldInterrupts through again. One that has come meanwhile then
/// ends the process, as it would have when it came: this thread waits for that.
void LetInterruptsThrough();
