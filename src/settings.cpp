#include "settings.h"

namespace {
const char SettingsFile[] = "glimmora.ini";
const char Section[] = "PATHS";
const char LockName[] = "GLIMMORA glimmora.ini";
constexpr DWORD LockWait = 5000;  // milliseconds
// What a new key brings besides its name and value: "=", its line end, and at most a new
// "[PATHS]" line with a line end before and after it.
constexpr int NewKeyBytes = 3 + 11;

// The value of key as a settings file saved in Unicode holds it, into value (SaverPathSize
// characters). 0 is an empty answer, or no Unicode profile functions at all (the oldest
// systems have only a stub).
DWORD UnicodeSetting(const WCHAR* key, WCHAR* value) {
    typedef DWORD(WINAPI * UnicodeProfileString)(LPCWSTR, LPCWSTR, LPCWSTR, LPWSTR, DWORD, LPCWSTR);
    const auto read = reinterpret_cast<UnicodeProfileString>(KernelFunction("GetPrivateProfileStringW"));
    return read != nullptr ? read(WIDE("PATHS"), key, WIDE(""), value, SaverPathSize, WIDE("glimmora.ini")) : 0;
}

bool SameText(const char* a, const char* b) {
    for (; *a == *b; ++a, ++b)
        if (*a == '\0') return true;
    return false;
}
}  // namespace

bool RoomToStore(const char* key, const char* stored, const char* value, const LeadBytes& lead) {
    char windowsDir[WindowsDirSize];
    const UINT length = GetWindowsDirectoryA(windowsDir, WindowsDirSize);
    if (length == 0 || length >= WindowsDirSize || windowsDir[1] != ':') return true;
    char root[] = "?:\\";
    root[0] = windowsDir[0];
    DWORD sectorsPerCluster, bytesPerSector, freeClusters, clusters;
    if (!GetDiskFreeSpaceA(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters)) return true;
    const DWORD clusterBytes = sectorsPerCluster * bytesPerSector;
    if (clusterBytes == 0) return true;
    DWORD size = 0;
    char file[MAX_PATH];
    WIN32_FIND_DATAA found;
    if (ComposePath(file, MAX_PATH, windowsDir, "glimmora", "ini", lead)) {
        const HANDLE search = FindFirstFileA(file, &found);
        if (search != INVALID_HANDLE_VALUE) {
            size = found.nFileSizeLow;
            FindClose(search);
        } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            return true;
        }
    }
    // Counted high: every byte written twice, as a file kept in Unicode stores it, every byte
    // taken away once, and a key not there yet with a section of its own.
    DWORD added = lstrlenA(value);
    if (stored[0] == '\0') added += lstrlenA(key) + NewKeyBytes;
    const DWORD after = size + 2 * added - lstrlenA(stored);
    // Below nothing, the file found is not the one read: no answer.
    if (static_cast<int>(after) < 0) return true;
    // In whole clusters, which is what the file takes and what the system counts.
    return freeClusters >= after / clusterBytes + (after % clusterBytes != 0);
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
    // A settings file saved in Unicode gives the ANSI read a look-alike of a character the code
    // page lacks, which may name another program. So where the Unicode read answers, it alone
    // decides, and the ANSI read, whose answer it would replace, is not made.
    WCHAR stored[SaverPathSize];
    if (UnicodeSetting(WIDE("SaverPath"), stored) != 0) {
        if (!AnsiName(stored, saverPath, SaverPathSize)) saverPath[0] = '\0';
    } else if (GetPrivateProfileStringA(Section, "SaverPath", "", saverPath, SaverPathSize, SettingsFile) == 0 &&
               ComposeDefaultSaverPath(saverPath, SaverPathSize, lead) &&
               RoomToStore("SaverPath", "", saverPath, lead)) {
        WritePrivateProfileStringA(Section, "SaverPath", saverPath, SettingsFile);
    }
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

void RecordProgramPath(HINSTANCE instance, const LeadBytes& lead) {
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
    // A value read whole is one byte longer than any we record, so a longer one cut to fit
    // never passes for ours. Where the file is kept in Unicode, the ANSI read may be a
    // look-alike of what is stored: only a stored value that converts exactly counts as ours.
    char stored[MAX_PATH + 1];
    GetPrivateProfileStringA(Section, "ProgramPath", "", stored, MAX_PATH + 1, SettingsFile);
    bool unchanged = SameText(stored, recorded);
    WCHAR storedWide[SaverPathSize];
    char exact[SaverPathSize];
    if (unchanged && UnicodeSetting(WIDE("ProgramPath"), storedWide) != 0)
        unchanged = ExactAnsi(storedWide, exact, SaverPathSize) && SameText(exact, recorded);
    if (unchanged || !RoomToStore("ProgramPath", stored, recorded, lead)) return;
    WritePrivateProfileStringA(Section, "ProgramPath", recorded, SettingsFile);
}
