// ANSI text helpers: double-byte stepping and bounded appends.
// This is the one place that knows about lead bytes.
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

inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Appends text at dest's terminating zero when the whole result fits in capacity
// bytes. Otherwise dest stays as it was and the answer is false: nothing is ever cut.
inline bool AppendText(char* dest, int capacity, const char* text) {
    const int used = lstrlenA(dest);
    if (lstrlenA(text) >= capacity - used) return false;
    lstrcatA(dest, text);
    return true;
}
