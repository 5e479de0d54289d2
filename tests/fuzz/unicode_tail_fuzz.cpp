// The tail taken from any Unicode command line: the same rule as for the ANSI line. Each pair
// of input bytes is one UTF-16 unit; the ANSI twin of the line has each unit under 0x100 as
// that byte and every other unit as 'x', and its tail must start at the same place.
#include "fuzz_common.h"
#include "startup.h"

#include <algorithm>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    std::vector<WCHAR> line;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const WCHAR unit = static_cast<WCHAR>(data[i] | data[i + 1] << 8);
        if (unit == 0) break;  // the system's line ends at its first zero
        line.push_back(unit);
    }
    const size_t length = line.size();
    line.push_back(0);
    std::string twin;
    for (size_t i = 0; i < length; ++i) twin += line[i] < 0x100 ? static_cast<char>(line[i]) : 'x';
    // Exact-size blocks, so that the address sanitizer sees a read past either end.
    std::unique_ptr<WCHAR[]> block(new WCHAR[line.size()]);
    WCHAR* const text = block.get();
    std::copy(line.begin(), line.end(), text);
    ExactBuffer narrow(twin.size() + 1);
    std::memcpy(narrow.data, twin.c_str(), twin.size() + 1);

    const LeadBytes singleByte{};
    const WCHAR* tail = CommandTail(text, singleByte);
    PROPERTY(tail >= text && tail <= text + length);
    PROPERTY(*tail == 0 || *tail > ' ');
    const char* narrowTail = CommandTail(static_cast<const char*>(narrow.data), singleByte);
    PROPERTY(tail - text == narrowTail - narrow.data);
    return 0;
}
