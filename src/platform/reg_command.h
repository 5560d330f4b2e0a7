#pragma once
// What this machine answers for the Windows registry tool "reg": query, add and delete of one
// value under HKCU, with reg.exe's arguments, exit codes and output shape, on a Registry.
#include "platform/command_runner.h"
#include "platform/registry.h"

namespace tarnix::platform {

CommandResult runRegCommand(Registry& registry, const std::vector<std::string>& args);

} // namespace tarnix::platform
