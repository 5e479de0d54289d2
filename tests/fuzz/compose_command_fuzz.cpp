// The started command line from any saver path of up to 299 bytes and any tail, in both forms,
// into a buffer of any size up to the system's limit: the whole command or nothing.
#include "fuzz_common.h"
#include "launcher.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size < 4) return 0;
    const bool handOff = (data[0] & 2) != 0;
    // Small capacities reach the bound with small inputs; the largest is the real one.
    const size_t capacity = (data[1] & 0x80) ? CommandSize : 1 + (data[1] | (data[2] << 8)) % 600;
    const std::string rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    // The saver path and the tail, split at the first zero byte.
    const size_t split = rest.find('\0');
    std::string saver = rest.substr(0, split);
    const std::string tail = split == std::string::npos ? "" : std::string(rest.c_str() + split + 1);
    if (saver.size() >= static_cast<size_t>(SaverPathSize)) saver.resize(SaverPathSize - 1);

    ExactBuffer command(capacity);
    std::string expected;
    bool fits;
    if (handOff) {
        fits = ComposeHandOffCommand(command.data, static_cast<int>(capacity), tail.c_str());
        expected = Quoted(tail);
    } else {
        fits = ComposeSaverCommand(command.data, static_cast<int>(capacity), saver.c_str(), tail.c_str());
        expected = Quoted(saver) + " /c" + (tail.empty() ? "" : " /file " + tail);
    }
    if (fits) {
        PROPERTY(std::string(command.data) == expected);
        PROPERTY(expected.size() < capacity);
    } else {
        PROPERTY(command.data[0] == '\0');
        PROPERTY(expected.size() >= capacity);
    }
    return 0;
}
