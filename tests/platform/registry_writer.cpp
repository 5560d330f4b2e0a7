// A second process on the registry file, for the tests of the stand-in.
//   loop PATH             rewrites "Counter" and a large "Blob" until killed (bounded: 60 s)
//   write PATH NAME TEXT  writes one REG_SZ value
//   read PATH NAME        prints one REG_SZ value
//   many PATH PREFIX N    writes N values PREFIX0 .. PREFIX(N-1)
#include "platform/json_file_registry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using tarnix::platform::JsonFileRegistry;
using tarnix::platform::RegistryValue;

static const std::string kKey = "Software\\Tarnix\\StandInTest";

std::string blobFor(int i) {
    std::string chunk = std::to_string(i) + ";";
    std::string blob;
    while (blob.size() < 300000)
        blob += chunk;
    return blob;
}

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const std::string mode = argv[1];
    JsonFileRegistry reg(argv[2]);
    if (mode == "loop") {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int i = 0; i < 1000000 && std::chrono::steady_clock::now() < end; ++i) {
            if (!reg.write(kKey, "Blob", RegistryValue::ofString(blobFor(i))).ok ||
                !reg.write(kKey, "Counter", RegistryValue::ofDword(std::uint32_t(i))).ok)
                return 1;
            if (i == 0) {
                std::puts("ready");
                std::fflush(stdout);
            }
        }
        return 0;
    }
    if (mode == "write" && argc == 5)
        return reg.write(kKey, argv[3], RegistryValue::ofString(argv[4])).ok ? 0 : 1;
    if (mode == "read" && argc == 4) {
        const auto v = reg.read(kKey, argv[3]);
        if (!v)
            return 1;
        std::fputs(v->text.c_str(), stdout);
        return 0;
    }
    if (mode == "many" && argc == 5) {
        const int n = std::atoi(argv[4]);
        for (int i = 0; i < n && i < 10000; ++i)
            if (!reg.write(kKey, argv[3] + std::to_string(i), RegistryValue::ofDword(std::uint32_t(i))).ok)
                return 1;
        return 0;
    }
    return 2;
}
