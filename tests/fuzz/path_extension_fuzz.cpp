// The extension of any text: a suffix that is empty or starts with the last dot, and holds no
// separator that stands by itself.
#include "fuzz_common.h"
#include "launcher.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size == 0) return 0;
    const LeadBytes lead = PickLeadBytes(data[0]);
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    ExactBuffer text(input.size() + 1);
    std::memcpy(text.data, input.c_str(), input.size() + 1);

    const size_t length = std::strlen(text.data);
    const char* ext = PathExtension(text.data, lead);
    PROPERTY(ext >= text.data && ext <= text.data + length);
    PROPERTY(ext + std::strlen(ext) == text.data + length);
    PROPERTY(*ext == '\0' || *ext == '.');
    if (*ext == '.') {
        PROPERTY(!HasSeparatorChar(ext, lead));
        // The dot is the last one that stands by itself.
        for (const char* p = NextChar(lead, ext); *p != '\0'; p = NextChar(lead, p)) PROPERTY(*p != '.');
        // And it is a character of its own: stepping from the start lands on it.
        const char* p = text.data;
        while (p < ext) p = NextChar(lead, p);
        PROPERTY(p == ext);
    } else {
        // No extension: no dot stands by itself after the last separator (or the drive prefix).
        const char* name = text.data[0] != '\0' && text.data[1] == ':' ? text.data + 2 : text.data;
        for (const char* p = name; *p != '\0'; p = NextChar(lead, p))
            if (IsSeparator(*p)) name = p + 1;
        for (const char* p = name; *p != '\0'; p = NextChar(lead, p)) PROPERTY(*p != '.');
    }
    return 0;
}
