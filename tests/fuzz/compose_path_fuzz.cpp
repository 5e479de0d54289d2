// The default path from any Windows directory of up to 255 bytes, into a buffer of any size.
#include "fuzz_common.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size < 3) return 0;
    const LeadBytes lead = PickLeadBytes(data[0]);
    const size_t capacity = 1 + (data[1] | (data[2] << 8)) % SaverPathSize;
    std::string dir(reinterpret_cast<const char*>(data) + 3, size - 3);
    dir = dir.c_str();  // up to the first zero byte
    if (dir.size() >= static_cast<size_t>(WindowsDirSize)) dir.resize(WindowsDirSize - 1);

    ExactBuffer dest(capacity);
    const bool fits = ComposePath(dest.data, static_cast<int>(capacity), dir.c_str(), "GLIMMORA", "SCR", lead);

    // The separator is needed unless the directory's last character is one by itself.
    const char* last = nullptr;
    for (const char* p = dir.c_str(); *p != '\0'; p = NextChar(lead, p)) last = p;
    const bool needsSeparator = last != nullptr && !IsSeparator(*last);
    const std::string expected = dir + (needsSeparator ? "\\" : "") + "GLIMMORA.SCR";

    if (fits) {
        PROPERTY(std::string(dest.data) == expected);
    } else {
        PROPERTY(dest.data[0] == '\0');
        PROPERTY(expected.size() + 1 > capacity);
    }
    PROPERTY(fits == (expected.size() + 1 <= capacity));
    if (capacity == static_cast<size_t>(SaverPathSize)) PROPERTY(fits);  // 255 + 1 + 12 < 300
    return 0;
}
