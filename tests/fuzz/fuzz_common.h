// Shared by the fuzz targets: lead-byte tables and a hard stop on a broken property.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ansi.h"
#include "fakewin.h"

// The first input byte picks the code page: odd bytes get the 932 lead bytes.
inline LeadBytes PickLeadBytes(unsigned char selector) {
    LeadBytes lead{};
    if (selector & 1) {
        const std::vector<BYTE> japanese = fakewin::JapaneseLeadRanges();
        std::memcpy(lead.range, japanese.data(), japanese.size());
    }
    return lead;
}

#define PROPERTY(condition)                                                             \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "property broken at %s:%d: %s\n", __FILE__, __LINE__, \
                         #condition);                                                   \
            std::abort();                                                               \
        }                                                                               \
    } while (0)

// Whether text holds a separator that is a character by itself (not a trail byte).
inline bool HasSeparatorChar(const char* text, const LeadBytes& lead) {
    for (const char* p = text; *p != '\0'; p = NextChar(lead, p))
        if (IsSeparator(*p)) return true;
    return false;
}

// The program path as it must stand on a started command line.
inline std::string Quoted(const std::string& path) {
    if (!path.empty() && path[0] == '"') return path;
    if (path.find_first_of(" \t") == std::string::npos) return path;
    return "\"" + path + "\"";
}

// A heap block of exactly size bytes, so that the address sanitizer sees any write past it.
struct ExactBuffer {
    explicit ExactBuffer(size_t size) : data(new char[size]), size(size) { std::memset(data, 'X', size); }
    ~ExactBuffer() { delete[] data; }
    ExactBuffer(const ExactBuffer&) = delete;
    ExactBuffer& operator=(const ExactBuffer&) = delete;
    char* data;
    size_t size;
};
