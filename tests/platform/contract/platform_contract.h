#pragma once
// The cases every implementation of the registry and the command runner must pass: plain C++, so
// the same table runs against this machine's stand-ins (from a Qt test) and against the Win32
// implementations (from a plain main() cross-built for Windows and run under Wine).
#include "platform/command_runner.h"
#include "platform/durable_file.h"
#include "platform/instance_channel.h"
#include "platform/instance_lock.h"
#include "platform/registry.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarnix::contract {

class Failures {
public:
    void check(bool ok, const std::string& what, int line);
    bool empty() const { return m_list.empty(); }
    std::string text() const;

private:
    std::vector<std::string> m_list;
};

#define TARNIX_CONTRACT_CHECK(failures, cond, what) (failures).check(bool(cond), (what), __LINE__)

struct RegistryEnv {
    platform::Registry& registry;
    std::string scratchKey; // a key below HKCU that the cases may fill and empty
};

struct RunnerEnv {
    platform::CommandRunner& runner;
    std::string helper; // path of platform_contract_helper built for this platform
};

// The auto-start value written and removed through the registry tool "reg", read back directly.
struct AutoStartEnv {
    platform::CommandRunner& runner;
    platform::Registry& registry;
};

// The one-program lock on files in a folder the cases may fill.
struct InstanceLockEnv {
    std::filesystem::path folder;
};

// The hand-over channel's names, bound and reached in data folders below a folder the cases may
// fill, with a runtime folder of the user's (short, as the system's are).
struct InstanceChannelEnv {
    std::filesystem::path folder;
    std::filesystem::path runtime;
};

// Whole-file replaces in a folder the cases may fill.
struct DurableFileEnv {
    std::filesystem::path folder;
};

template <typename Env> struct Case {
    std::string name;
    std::function<void(Env&, Failures&)> run;
};

const std::vector<Case<RegistryEnv>>& registryCases();
const std::vector<Case<RunnerEnv>>& runnerCases();
const std::vector<Case<AutoStartEnv>>& autoStartCases();
const std::vector<Case<InstanceLockEnv>>& instanceLockCases();
const std::vector<Case<DurableFileEnv>>& durableFileCases();
const std::vector<Case<InstanceChannelEnv>>& instanceChannelCases();

// Folder names of the users the program is written for: accented Latin, Cyrillic, Chinese.
struct NamedFolder {
    std::string label;
    std::filesystem::path name;
};
const std::vector<NamedFolder>& unicodeFolders();

// The arguments the runner must hand over unchanged: spaces, quotes, backslashes before quotes
// and at the end, empty ones, shell characters, non-ASCII text.
const std::vector<std::string>& trickyArguments();

} // namespace tarnix::contract
