// The tail taken from any command line: a suffix of it, with no blank or control byte first.
#include "fuzz_common.h"
#include "startup.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size == 0) return 0;
    const LeadBytes lead = PickLeadBytes(data[0]);
    const std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);
    ExactBuffer text(line.size() + 1);
    std::memcpy(text.data, line.c_str(), line.size() + 1);  // stops at the first zero byte like the system's

    const size_t length = std::strlen(text.data);
    const char* tail = CommandTail(text.data, lead);
    PROPERTY(tail >= text.data && tail <= text.data + length);
    PROPERTY(tail + std::strlen(tail) == text.data + length);
    PROPERTY(*tail == '\0' || static_cast<unsigned char>(*tail) > ' ');
    if (tail > text.data && *tail != '\0') {
        // Something ended the program token: a blank or control byte, or its closing quote.
        const char* p = tail;
        while (p > text.data && static_cast<unsigned char>(p[-1]) <= ' ') --p;
        PROPERTY(p < tail || (text.data[0] == '"' && p[-1] == '"' && p - 1 > text.data));
    }
    if (text.data[0] != '"') {
        // An unquoted token ends at its first blank or control byte; only those lie between.
        const char* end = text.data;
        while (static_cast<unsigned char>(*end) > ' ') ++end;
        PROPERTY(tail >= end);
        for (const char* p = end; p < tail; ++p) PROPERTY(*p != '\0' && static_cast<unsigned char>(*p) <= ' ');
    }
    return 0;
}
