// threadend RESULT SECONDS
//
// Makes Wine's desktop process (explorer.exe) run one thread of this program's making, which
// ends at once, then waits SECONDS and writes alive=1 to RESULT if the desktop process is still
// there, alive=0 if it has ended. Wine's server may close a desktop, and so end its desktop
// process, when one of that process's threads ends; whoever keeps the desktop must hold it
// open against that. This program imports KERNEL32 alone, so that it is no user of the
// desktop itself and does not hold it open. Both it and the desktop process are 64-bit, and
// KERNEL32 lies at the same address in each.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: threadend RESULT SECONDS\n");
        return 2;
    }
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 2;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD desktop = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (lstrcmpiW(entry.szExeFile, L"explorer.exe") == 0) desktop = entry.th32ProcessID;
    CloseHandle(snapshot);
    if (desktop == 0) {
        std::fprintf(stderr, "threadend: no desktop process\n");
        return 2;
    }
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, desktop);
    if (process == nullptr) return 2;
    // Sleep(0), as the thread's start: it returns at once, and the thread ends.
    const FARPROC sleep = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "Sleep");
    HANDLE thread = CreateRemoteThread(process, nullptr, 0,
                                       reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(sleep)),
                                       nullptr, 0, nullptr);
    if (thread == nullptr) {
        std::fprintf(stderr, "threadend: CreateRemoteThread failed (%lu)\n", GetLastError());
        return 2;
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    const bool alive = WaitForSingleObject(process, static_cast<DWORD>(std::atoi(argv[2])) * 1000) == WAIT_TIMEOUT;
    CloseHandle(process);
    FILE* result = std::fopen(argv[1], "wb");
    if (result == nullptr) return 2;
    std::fprintf(result, "alive=%d\n", alive ? 1 : 0);
    std::fclose(result);
    return 0;
}
