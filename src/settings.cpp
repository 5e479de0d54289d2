#include "settings.h"

namespace {
const char SettingsFile[] = "glimmora.ini";
const char Section[] = "PATHS";
const char LockName[] = "GLIMMORA glimmora.ini";
constexpr DWORD LockWait = 5000;  // milliseconds
}

HANDLE LockSettings() {
    HANDLE lock = CreateMutexA(nullptr, FALSE, LockName);
    // Abandoned by a launcher that died is ours all the same; after a time-out we go on.
    if (lock != nullptr) WaitForSingleObject(lock, LockWait);
    return lock;
}

void UnlockSettings(HANDLE lock) {
    if (lock == nullptr) return;
    ReleaseMutex(lock);
    CloseHandle(lock);
}

void ReadSaverPath(char* saverPath, char* windowsDir, const LeadBytes& lead) {
    GetPrivateProfileStringA(Section, "SaverPath", "", saverPath, SaverPathSize, SettingsFile);
    if (lstrlenA(saverPath) != 0) return;
    if (ComposeDefaultSaverPath(saverPath, SaverPathSize, windowsDir, lead))
        WritePrivateProfileStringA(Section, "SaverPath", saverPath, SettingsFile);
}

bool ComposeDefaultSaverPath(char* dest, int capacity, char* windowsDir, const LeadBytes& lead) {
    const UINT length = GetWindowsDirectoryA(windowsDir, WindowsDirSize);
    // 0 is failure; WindowsDirSize or more is the size it would have needed.
    const bool known = length != 0 && length < WindowsDirSize;
    if (!known) windowsDir[0] = '\0';
    return ComposePath(dest, capacity, windowsDir, "GLIMMORA", "SCR", lead) && known;
}

bool ComposePath(char* dest, int capacity, const char* dir, const char* name, const char* ext,
                 const LeadBytes& lead) {
    dest[0] = '\0';
    bool fits = true;
    if (dir[0] != '\0') {
        fits = AppendText(dest, capacity, dir);
        const char* last = dir;
        for (const char* p = dir; *p != '\0'; p = NextChar(lead, p)) last = p;
        if (fits && !IsSeparator(*last)) fits = AppendText(dest, capacity, "\\");
    }
    fits = fits && AppendText(dest, capacity, name);
    if (fits && ext[0] != '\0' && ext[0] != '.') fits = AppendText(dest, capacity, ".");
    fits = fits && AppendText(dest, capacity, ext);
    if (!fits) dest[0] = '\0';
    return fits;
}

void RecordProgramPath(const char* programPath) {
    WritePrivateProfileStringA(Section, "ProgramPath", programPath, SettingsFile);
}
