// Shared libraries opened with dlopen at first use rather than by the
// loader at start. The audio server's, the X server's and the session
// bus's client libraries, with what they need in turn, are most of what the
// helper would load; the hello line waits for none of them, and a machine
// without one still gets its hello and the other sources' answers.
//
// A library's table is a struct of pointers, one per function or object the
// helper uses, each typed as the header declares it:
//
//   #define VESK_XCB_NAMES(X) X(connect) X(flush)
//   #define VESK_XCB_MEMBER(name) VESK_LIBRARY_MEMBER(name, xcb_##name)
//   struct XcbLibrary { VESK_XCB_NAMES(VESK_XCB_MEMBER) };
//
// filled from the opened files with VESK_LIBRARY_LOOKUP. The handles are
// never closed: their threads and callbacks may run until the program ends.
#pragma once

#include <initializer_list>
#include <string>

#include "platform/status.h"

namespace vesk::linux_os {

// `file` opened for good, or why not (dlopen's own words).
Result<void*> openLibrary(const char* file);

// The address of `name` in the first of `handles` that has it, or why not.
Result<void*> librarySymbol(std::initializer_list<void*> handles, const std::string& name);

// The table that `Fill` fills, made once for the whole program (the first
// caller makes it; thread-safe): the same answer every time. Nothing is
// kept of a table that `Fill` fails.
template <class Table, Status (*Fill)(Table*)>
const Result<const Table*>& openedOnce() {
  static const Result<const Table*>* const opened = [] {
    auto* table = new Table;
    Status failed = Fill(table);
    if (failed.ok()) return new Result<const Table*>(static_cast<const Table*>(table));
    delete table;
    return new Result<const Table*>(failed);
  }();
  return *opened;
}

}  // namespace vesk::linux_os

// A member `member` typed as the address of the library's `symbol`.
#define VESK_LIBRARY_MEMBER(member, symbol) decltype(&::symbol) member = nullptr;

// Inside a function returning Status, with `handles` and `table` in scope:
// sets table->member to `symbol` from the first handle that has it, or
// returns why it cannot.
#define VESK_LIBRARY_LOOKUP(member, symbol)                                  \
  if (Result<void*> found = librarySymbol(handles, #symbol); !found)        \
    return found.status();                                                  \
  else                                                                      \
    table->member = reinterpret_cast<decltype(&::symbol)>(*found);
