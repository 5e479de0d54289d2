// The program's own start-up in place of the C runtime's.
#pragma once
#include "ansi.h"

// The command line without its program-name token and the blanks after it: one rule for the
// ANSI line and for the Unicode one (Char is char or WCHAR).
template <typename Char>
const Char* CommandTail(const Char* commandLine, const LeadBytes& lead);

// The show state the program was started with: wShowWindow when the start-up information
// carries it, SW_SHOWDEFAULT otherwise.
int StartupShowState(const STARTUPINFOA& startup);

// The process entry point.
extern "C" void LauncherStartup() __asm__("LauncherStartup");
