// For the tests of the Win32 layer: a call of the system that does what it is asked and then
// reports a failure, as a network file system does whose reply is lost on the way. The layer's
// calls of MoveFileExW and CreateHardLinkW go through the test program's own import table, so
// that a test can stand between them and the system without the layer knowing.
#pragma once

#include <windows.h>

#include <cstring>

/// While it lives, the test program's calls of the kernel32 function `name` go to `replacement`
/// instead (through the program's import table); `original` is what they went to before.
class TImportReplaced {
 public:
  TImportReplaced(const char* name, void* replacement, void** original) {
    *original = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name));
    slot_ = SlotOf(*original);
    if (slot_ == nullptr) return;
    was_ = *slot_;
    Put(replacement);
  }
  ~TImportReplaced() {
    if (slot_ != nullptr) Put(was_);
  }
  TImportReplaced(const TImportReplaced&) = delete;
  TImportReplaced& operator=(const TImportReplaced&) = delete;

  /// Whether the program imports the function, so that its calls were replaced.
  bool Replaced() const { return slot_ != nullptr; }

 private:
  /// The entry of the program's import table that holds `address`; null if none does.
  static void** SlotOf(void* address) {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (address == nullptr || imports.VirtualAddress == 0) return nullptr;
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry) {
      for (auto* thunk = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
           thunk->u1.Function != 0; ++thunk) {
        auto** slot = reinterpret_cast<void**>(&thunk->u1.Function);
        if (*slot == address) return slot;
      }
    }
    return nullptr;
  }
  /// Writes `address` into the entry, which the loader leaves read-only.
  void Put(void* address) {
    DWORD protection = 0;
    VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &protection);
    *slot_ = address;
    VirtualProtect(slot_, sizeof *slot_, protection, &protection);
  }

  void** slot_ = nullptr;
  void* was_ = nullptr;
};
