#include "launcher.h"
#include "settings.h"

namespace {

// The system splits an unquoted program path at its first blank, so a path that holds one
// must be quoted or a different program may start. Every blank byte counts, even one after
// a lead byte: no code page has blanks for trail bytes, so only broken text gets there, and
// for that a needless pair of quotes is the safe side.
bool NeedsQuotes(const char* path) {
    if (path[0] == '"') return false;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == ' ' || *p == '\t') return true;
    return false;
}

bool AppendProgram(char* command, int capacity, const char* path) {
    if (!NeedsQuotes(path)) return AppendText(command, capacity, path);
    return AppendText(command, capacity, "\"") && AppendText(command, capacity, path) &&
           AppendText(command, capacity, "\"");
}

}  // namespace

const char* PathExtension(const char* path, const LeadBytes& lead) {
    const char* p = path;
    if (p[0] != '\0' && p[1] == ':') p += 2;
    const char* name = p;
    const char* dot = nullptr;
    for (; *p != '\0'; p = NextChar(lead, p)) {
        if (IsSeparator(*p))
            name = p + 1;
        else if (*p == '.')
            dot = p;
    }
    return dot != nullptr && dot >= name ? dot : p;
}

bool ComposeSaverCommand(char* command, int capacity, const char* saverPath, const char* tail) {
    command[0] = '\0';
    bool fits = AppendProgram(command, capacity, saverPath) &&
                AppendText(command, capacity, " /c");
    if (fits && tail[0] != '\0')
        fits = AppendText(command, capacity, " /file ") && AppendText(command, capacity, tail);
    if (!fits) command[0] = '\0';
    return fits;
}

bool ComposeHandOffCommand(char* command, int capacity, const char* file) {
    command[0] = '\0';
    const bool fits = AppendProgram(command, capacity, file);
    if (!fits) command[0] = '\0';
    return fits;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR tail, int showState) {
    LeadBytes lead;
    LoadLeadBytes(lead);

    HANDLE settingsLock = LockSettings();
    char saverPath[SaverPathSize];
    ReadSaverPath(saverPath, lead);
    RecordProgramPath(instance, lead);
    UnlockSettings(settingsLock);

    // Both settings are written by now. Only a whole command line is ever started, and never
    // a name that the code page could not spell (a null tail, an empty saver path): it would
    // be another file, or another program. A start that fails is left silent, as every
    // failure is: there is no one to tell, and the exit code is 0 whatever happens.
    if (tail == nullptr) return 0;
    char command[CommandSize];
    if (lstrlenA(tail) != 0 && lstrcmpiA(PathExtension(tail, lead), ".pvq") == 0) {
        if (ComposeHandOffCommand(command, CommandSize, tail)) WinExec(command, SW_SHOWNORMAL);
        return 0;
    }
    if (saverPath[0] != '\0' && ComposeSaverCommand(command, CommandSize, saverPath, tail))
        WinExec(command, showState);
    return 0;
}
