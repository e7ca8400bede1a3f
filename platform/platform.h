// The few operations the patch run needs from the system. Declared once, here and in the headers
// it gathers, one for each part of the contract; each platform implements them in files of its
// own (*-posix.cc, *-win32.cc), and the tests use an in-memory stand-in (platform-fake.cc) that
// records what the run asks for. The logic includes this header alone.
#pragma once

#include "platform/fatal_report.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/replacement.h"
