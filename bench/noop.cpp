// The floor: a program built exactly like the launcher that does nothing but end.
#include <windows.h>

extern "C" void NoopStartup() __asm__("NoopStartup");

void NoopStartup() { ExitProcess(0); }
