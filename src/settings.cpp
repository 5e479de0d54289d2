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

void ReadSaverPath(char* saverPath, const LeadBytes& lead) {
    GetPrivateProfileStringA(Section, "SaverPath", "", saverPath, SaverPathSize, SettingsFile);
    if (lstrlenA(saverPath) == 0) {
        if (ComposeDefaultSaverPath(saverPath, SaverPathSize, lead))
            WritePrivateProfileStringA(Section, "SaverPath", saverPath, SettingsFile);
        return;
    }
    // A settings file saved in Unicode gives the ANSI read a look-alike of a character the code
    // page lacks, which may name another program. 0 is an empty answer, or no Unicode profile
    // functions at all (the oldest systems have only a stub).
    typedef DWORD(WINAPI * UnicodeProfileString)(LPCWSTR, LPCWSTR, LPCWSTR, LPWSTR, DWORD, LPCWSTR);
    const auto read = reinterpret_cast<UnicodeProfileString>(KernelFunction("GetPrivateProfileStringW"));
    WCHAR stored[SaverPathSize];
    if (read != nullptr &&
        read(WIDE("PATHS"), WIDE("SaverPath"), WIDE(""), stored, SaverPathSize, WIDE("glimmora.ini")) != 0 &&
        !AnsiName(stored, saverPath, SaverPathSize))
        saverPath[0] = '\0';
}

bool ComposeDefaultSaverPath(char* dest, int capacity, const LeadBytes& lead) {
    char windowsDir[WindowsDirSize];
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

void RecordProgramPath(HINSTANCE instance) {
    char path[MAX_PATH];
    char longPath[MAX_PATH];
    const char* recorded = path;
    typedef DWORD(WINAPI * UnicodeModuleName)(HMODULE, LPWSTR, DWORD);
    const auto moduleName = reinterpret_cast<UnicodeModuleName>(KernelFunction("GetModuleFileNameW"));
    WCHAR wide[MAX_PATH];
    const DWORD wideLength = moduleName != nullptr ? moduleName(instance, wide, MAX_PATH) : 0;
    if (wideLength != 0) {
        // The ANSI copy of a name with a character the code page lacks names nothing, or
        // something else: only an exact form is stored.
        if (wideLength >= MAX_PATH || !(ShortAnsi(wide, path, MAX_PATH) || ExactAnsi(wide, path, MAX_PATH)))
            return;
    } else {
        // No Unicode name (the oldest systems): the ANSI one is the original. A path we could
        // not get whole is not stored at all, so whatever was recorded before stays.
        const DWORD length = GetModuleFileNameA(instance, longPath, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) return;
        const DWORD shortLength = GetShortPathNameA(longPath, path, MAX_PATH);
        if (shortLength == 0 || shortLength >= MAX_PATH) recorded = longPath;
    }
    WritePrivateProfileStringA(Section, "ProgramPath", recorded, SettingsFile);
}
