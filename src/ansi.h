// ANSI text helpers: double-byte stepping, bounded appends, and the names that the ANSI
// code page cannot spell. This is the one place that knows about lead bytes and code pages.
#pragma once
#include <windows.h>

// Lead-byte ranges of the ANSI code page, as first/last pairs ended by a 0,0 pair
// (the layout of CPINFO::LeadByte). No pair at all means a single-byte code page.
struct LeadBytes {
    BYTE range[MAX_LEADBYTES];
};

// Takes the lead bytes of the ANSI code page in force now.
inline void LoadLeadBytes(LeadBytes& lead) {
    CPINFO info;
    if (!GetCPInfo(CP_ACP, &info)) {
        info.LeadByte[0] = 0;
        info.LeadByte[1] = 0;
    }
    for (int i = 0; i < MAX_LEADBYTES; ++i) lead.range[i] = info.LeadByte[i];
}

inline bool IsLeadByte(const LeadBytes& lead, char c) {
    const BYTE b = static_cast<BYTE>(c);
    for (int i = 0; i + 1 < MAX_LEADBYTES; i += 2) {
        const BYTE first = lead.range[i], last = lead.range[i + 1];
        if (first == 0 && last == 0) break;
        if (b >= first && b <= last) return true;
    }
    return false;
}

// Steps over one character: a lead byte and the byte after it count as one.
// A lead byte right before the terminating zero is a character by itself, so the
// step never passes the end of the text.
inline const char* NextChar(const LeadBytes& lead, const char* p) {
    if (IsLeadByte(lead, *p) && p[1] != '\0') return p + 2;
    return p + 1;
}

// A wide character is one unit; the tail rule reads both widths alike.
inline const WCHAR* NextChar(const LeadBytes&, const WCHAR* p) { return p + 1; }
inline unsigned Unit(char c) { return static_cast<BYTE>(c); }
inline unsigned Unit(WCHAR c) { return c; }

inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Appends text at dest's terminating zero when the whole result fits in capacity
// bytes. Otherwise dest stays as it was and the answer is false: nothing is ever cut.
inline bool AppendText(char* dest, int capacity, const char* text) {
    const int used = lstrlenA(dest);
    if (lstrlenA(text) >= capacity - used) return false;
    lstrcatA(dest, text);
    return true;
}

// Wide texts for the Unicode functions: the same literal on Windows and on the host.
#define WIDE(text) reinterpret_cast<const WCHAR*>(u##text)

// The longest text the system hands a program, the command line, with its terminating zero.
constexpr int TextSize = 32768;

// A function of KERNEL32 that the oldest systems lack (the Unicode ones), looked up at run
// time so that the image still loads there; nullptr where it is missing.
void (*KernelFunction(const char* name))();

// The system keeps names in Unicode and hands out ANSI copies in which each character the
// code page lacks became '?' or a look-alike: a different file, or a different program.
// ExactAnsi converts text into dest (capacity bytes) and answers whether the result fits and
// is exact, that is, converts back to text. Any other answer leaves dest unsettled.
bool ExactAnsi(const WCHAR* text, char* dest, int capacity);

// The short (8.3) form of the existing file or folder at path, when there is one and it is
// exact in ANSI; the answer and dest as for ExactAnsi.
bool ShortAnsi(const WCHAR* path, char* dest, int capacity);

// The path itself when it is exact in ANSI, otherwise its short form when that is.
bool AnsiName(const WCHAR* path, char* dest, int capacity);
