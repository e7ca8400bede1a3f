// The main of the Windows test programs: GoogleTest's own, but the tests begin only once every
// thread of the process has started.
//
// GoogleTest on Windows starts a thread for each thread that first asserts or traces, which
// waits for that thread to end. Wine kills a process that ends while one of its threads is
// still starting: its loader dies of a segmentation fault, or says "wine client error:0:
// recvmsg: Connection reset by peer", after the tests have passed. A test that takes no time,
// or a death test's child, ends in that moment, most often while a Wine session is young and
// busy. So the main thread's watcher is started first, and waited for: each new thread of the
// process says so as it attaches, before it runs any of its own code.

#include <windows.h>
// windows.h first
#include <tlhelp32.h>

#include <array>
#include <atomic>

#include "gtest/gtest.h"

namespace {

/// The threads that have started, by id, as many as are kept.
std::array<std::atomic<DWORD>, 256> Started{};
/// How many threads have started, kept or not.
std::atomic<size_t> StartedCount{0};

/// Called in each new thread as it attaches to the process, before its start routine.
void NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_ATTACH) return;
  const size_t index = StartedCount.fetch_add(1);
  if (index < Started.size()) Started[index] = GetCurrentThreadId();
}

/// Whether the thread `id` has started.
bool HasStarted(DWORD id) {
  const size_t count = StartedCount.load();
  if (count > Started.size()) return true;  // more than are kept: no longer told apart
  for (size_t index = 0; index < count; ++index) {
    if (Started[index].load() == id) return true;
  }
  return false;
}

/// Whether every other thread of this process has started; true if the threads can't be seen.
bool EveryThreadHasStarted() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  bool every = true;
  for (BOOL more = Thread32First(snapshot, &entry); more && every;
       more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId() &&
        entry.th32ThreadID != GetCurrentThreadId()) {
      every = HasStarted(entry.th32ThreadID);
    }
  }
  CloseHandle(snapshot);
  return every;
}

}  // namespace

// The program's thread callback, in the section where the C runtime gathers them.
extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK OrbinelThreadEvent =
    OnThreadEvent;

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // A trace is the first thing on this thread that starts its watcher.
  { const testing::ScopedTrace first(__FILE__, __LINE__, "the main thread's watcher"); }
  for (const ULONGLONG deadline = GetTickCount64() + 30000;
       !EveryThreadHasStarted() && GetTickCount64() < deadline;) {
    Sleep(1);
  }
  return RUN_ALL_TESTS();
}
