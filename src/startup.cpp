#include "startup.h"

template <typename Char>
const Char* CommandTail(const Char* commandLine, const LeadBytes& lead) {
    const Char* p = commandLine;
    if (*p == '"') {
        // A quoted name runs to the next quote, which belongs to it.
        ++p;
        while (*p != '\0' && *p != '"') p = NextChar(lead, p);
        if (*p == '"') ++p;
    } else {
        while (Unit(*p) > ' ') ++p;
    }
    while (*p != '\0' && Unit(*p) <= ' ') ++p;
    return p;
}
template const char* CommandTail(const char*, const LeadBytes&);
template const WCHAR* CommandTail(const WCHAR*, const LeadBytes&);

namespace {

// The tail of the Unicode command line in ANSI: the tail itself when it is exact, which is
// then the ANSI line's tail byte for byte; otherwise the short form of the file or folder it
// names (inside the quotes of a quoted tail, which are put back); otherwise nullptr, a name
// this code page cannot spell. named holds TextSize bytes.
const char* UnicodeTail(const WCHAR* tail, char* named) {
    WCHAR path[TextSize];
    int length = 0;
    // The system's line is shorter than TextSize; a longer one is held whole or not at all.
    while ((path[length] = tail[length]) != 0)
        if (++length == TextSize) return nullptr;
    const int quoted = length >= 2 && path[0] == '"' && path[length - 1] == '"';
    if (quoted) path[length - 1] = 0;
    named[0] = '"';  // kept only before the name of a quoted tail
    if (!AnsiName(path + quoted, named + quoted, TextSize - 2)) return nullptr;
    if (quoted) lstrcatA(named, "\"");
    return named;
}

}  // namespace

int StartupShowState(const STARTUPINFOA& startup) {
    return (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? startup.wShowWindow : SW_SHOWDEFAULT;
}

void LauncherStartup() {
    LeadBytes lead;
    LoadLeadBytes(lead);
    STARTUPINFOA startup;
    GetStartupInfoA(&startup);
    const char* tail = CommandTail(GetCommandLineA(), lead);
    // Where the system keeps the line in Unicode, its ANSI copy has a '?' or a look-alike for
    // each character the code page lacks, so the tail is named from the Unicode line; nullptr
    // tells WinMain to start nothing.
    typedef LPWSTR(WINAPI * UnicodeCommandLine)();
    const auto unicodeCommandLine = reinterpret_cast<UnicodeCommandLine>(KernelFunction("GetCommandLineW"));
    const WCHAR* line = unicodeCommandLine != nullptr ? unicodeCommandLine() : nullptr;
    char named[TextSize];
    if (line != nullptr) tail = UnicodeTail(CommandTail(line, lead), named);
    ExitProcess(WinMain(GetModuleHandleA(nullptr), nullptr, const_cast<LPSTR>(tail), StartupShowState(startup)));
}
