// Host stand-in for <windows.h>: the few types and functions the launcher uses. The
// functions are played by fakewin.cpp, which records every call in order.
#pragma once
#include <cstdint>

#define WINAPI
#define MAX_PATH 260
#define MAX_LEADBYTES 12
#define MAX_DEFAULTCHAR 2
#define CP_ACP 0
#define CP_UTF8 65001
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define FALSE 0
#define TRUE 1
#define SW_SHOWNORMAL 1
#define SW_SHOWDEFAULT 10
#define STARTF_USESHOWWINDOW 0x00000001
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_ACCESS_DENIED 5
// FindFirstFileA reports failure with this value, all bits set, while CreateMutexA reports it with
// null, so a null check on a search handle would miss the failure.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(-1))

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
// Fixed at 32 bits because unsigned long has 64 on some hosts. Products wrap here as on Windows:
// 1,048,576 clusters of 4,096 bytes multiply to 0 unless widened first.
typedef std::uint32_t DWORD;
typedef unsigned int UINT;
typedef char* LPSTR;
typedef const char* LPCSTR;
// UTF-16 on the host as on Windows; product code writes wide literals with WIDE("...").
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef void (*FARPROC)();
typedef struct FakeInstance* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef void* HANDLE;

typedef struct _cpinfo {
    UINT MaxCharSize;
    BYTE DefaultChar[MAX_DEFAULTCHAR];
    // Pairs of first and last lead byte, both inclusive, ended by two zero bytes: 0x81 0x9F 0xE0
    // 0xFC 0 0 for code page 932.
    BYTE LeadByte[MAX_LEADBYTES];
} CPINFO;

typedef struct _STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved, lpDesktop, lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
    // Means something only when dwFlags has STARTF_USESHOWWINDOW.
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    void *hStdInput, *hStdOutput, *hStdError;
} STARTUPINFOA;

typedef struct _FILETIME {
    DWORD dwLowDateTime, dwHighDateTime;
} FILETIME;

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime, ftLastAccessTime, ftLastWriteTime;
    DWORD nFileSizeHigh, nFileSizeLow;
    DWORD dwReserved0, dwReserved1;
    char cFileName[MAX_PATH];
    char cAlternateFileName[14];
} WIN32_FIND_DATAA;

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR deflt, LPSTR buffer, DWORD size,
                               LPCSTR file);
BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file);
// Returns the length without the terminator when the path fits, the size needed including it when
// not, and 0 on failure. A result of size or more therefore means there is no path in the buffer.
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);
// A path that does not fit is cut and the result is size itself, so 260 from a 260-byte buffer
// means cut and 259 is the longest whole path.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
DWORD GetShortPathNameA(LPCSTR longPath, LPSTR buffer, DWORD size);
UINT WinExec(LPCSTR commandLine, UINT showState);
BOOL GetDiskFreeSpaceA(LPCSTR root, DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                       DWORD* clusters);
HANDLE FindFirstFileA(LPCSTR name, WIN32_FIND_DATAA* found);
BOOL FindClose(HANDLE search);
DWORD GetLastError();
HANDLE CreateMutexA(void* attributes, BOOL initialOwner, LPCSTR name);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL ReleaseMutex(HANDLE mutex);
BOOL CloseHandle(HANDLE handle);
BOOL GetCPInfo(UINT codePage, CPINFO* info);
LPSTR GetCommandLineA();
void GetStartupInfoA(STARTUPINFOA* info);
HMODULE GetModuleHandleA(LPCSTR name);
void ExitProcess(UINT exitCode);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// A length of -1 converts up to and including the terminating zero, which the result then counts.
// usedDefault must be null for CP_UTF8.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int length, LPSTR dest, int capacity,
                        LPCSTR defaultChar, BOOL* usedDefault);
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int length, LPWSTR dest, int capacity);
int lstrlenA(LPCSTR text);
LPSTR lstrcatA(LPSTR dest, LPCSTR text);
int lstrcmpiA(LPCSTR a, LPCSTR b);

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandTail, int showState);
