#include "ansi.h"

void (*KernelFunction(const char* name))() {
    return reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("KERNEL32.DLL"), name));
}

// A round trip, rather than asking the conversion for its default character: it finds best-fit
// look-alikes too, on every system (before Windows 2000 the conversion refuses to be told to
// leave best fit out), and the UTF-8 code page, which refuses the default-character question,
// is not taken for a loss.
bool ExactAnsi(const WCHAR* text, char* dest, int capacity) {
    WCHAR back[TextSize];
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, dest, capacity, nullptr, nullptr) == 0 ||
        MultiByteToWideChar(CP_ACP, 0, dest, -1, back, TextSize) == 0)
        return false;
    for (int i = 0;; ++i) {
        if (back[i] != text[i]) return false;
        if (text[i] == 0) return true;
    }
}

bool ShortAnsi(const WCHAR* path, char* dest, int capacity) {
    typedef DWORD(WINAPI * ShortPathName)(LPCWSTR, LPWSTR, DWORD);
    const auto shortPathName = reinterpret_cast<ShortPathName>(KernelFunction("GetShortPathNameW"));
    WCHAR shortPath[MAX_PATH];
    if (shortPathName == nullptr) return false;
    const DWORD length = shortPathName(path, shortPath, MAX_PATH);
    return length != 0 && length < MAX_PATH && ExactAnsi(shortPath, dest, capacity);
}

bool AnsiName(const WCHAR* path, char* dest, int capacity) {
    return ExactAnsi(path, dest, capacity) || ShortAnsi(path, dest, capacity);
}
