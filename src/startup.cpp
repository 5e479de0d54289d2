#include "startup.h"

const char* CommandTail(const char* commandLine, const LeadBytes& lead) {
    const char* p = commandLine;
    if (*p == '"') {
        // A quoted name runs to the next quote, which belongs to it.
        ++p;
        while (*p != '\0' && *p != '"') p = NextChar(lead, p);
        if (*p == '"') ++p;
    } else {
        while (static_cast<BYTE>(*p) > ' ') ++p;
    }
    while (*p != '\0' && static_cast<BYTE>(*p) <= ' ') ++p;
    return p;
}

int StartupShowState(const STARTUPINFOA& startup) {
    return (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? startup.wShowWindow : SW_SHOWDEFAULT;
}

void LauncherStartup() {
    LeadBytes lead;
    LoadLeadBytes(lead);
    STARTUPINFOA startup;
    GetStartupInfoA(&startup);
    const char* tail = CommandTail(GetCommandLineA(), lead);
    ExitProcess(WinMain(GetModuleHandleA(nullptr), nullptr, const_cast<LPSTR>(tail),
                        StartupShowState(startup)));
}
