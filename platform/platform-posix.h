// What the POSIX platform layer shares with the programs built on it.
#pragma once

/// Makes `folder` the current folder, looked up as every name is here: its symbolic links are
/// followed only by the rule of links (platform/lookup-posix.h). False if it can't; FailureReason
/// (platform.h) says why.
bool ChangeFolder(const char* folder);
