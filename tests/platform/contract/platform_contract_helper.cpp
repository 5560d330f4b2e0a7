// A small program the command-runner cases start, built for this machine and for Windows.
//   args ...        prints every argument it received, each followed by a NUL byte
//   exit N TEXT     prints "out" on standard output, TEXT on standard error, exits with N
//   sleep MS        sleeps MS milliseconds, then prints "woke"
//   flood BYTES     prints BYTES bytes of 'x'
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include <shellapi.h>

// The arguments exactly as CommandLineToArgvW splits the command line, in UTF-8.
static std::vector<std::string> arguments(int, char**) {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(std::size_t(n > 0 ? n - 1 : 0), '\0');
        if (n > 1)
            WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), n, nullptr, nullptr);
        out.push_back(s);
    }
    LocalFree(argv);
    return out;
}
#else
static std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}
#endif

int main(int argc, char** argv) {
    const std::vector<std::string> args = arguments(argc, argv);
    if (args.size() < 2)
        return 2;
    const std::string& mode = args[1];
    if (mode == "args") {
        for (std::size_t i = 2; i < args.size(); ++i)
            std::fwrite(args[i].c_str(), 1, args[i].size() + 1, stdout);
        return 0;
    }
    if (mode == "exit" && args.size() == 4) {
        std::fputs("out", stdout);
        std::fputs(args[3].c_str(), stderr);
        return std::atoi(args[2].c_str());
    }
    if (mode == "sleep" && args.size() == 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(args[2].c_str())));
        std::fputs("woke", stdout);
        return 0;
    }
    if (mode == "flood" && args.size() == 3) {
        const std::string chunk(4096, 'x');
        long left = std::atol(args[2].c_str());
        while (left > 0) {
            const long n = left < long(chunk.size()) ? left : long(chunk.size());
            std::fwrite(chunk.data(), 1, std::size_t(n), stdout);
            left -= n;
        }
        return 0;
    }
    return 2;
}
