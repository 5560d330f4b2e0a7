#pragma once
// The Windows error codes the registry reports, so that the stand-in answers as Windows would.
namespace tarnix::platform::registry_codes {

constexpr long kNotFound = 2;            // ERROR_FILE_NOT_FOUND
constexpr long kAccessDenied = 5;        // ERROR_ACCESS_DENIED
constexpr long kLockViolation = 33;      // ERROR_LOCK_VIOLATION
constexpr long kInvalidParameter = 87;   // ERROR_INVALID_PARAMETER
constexpr long kBadPathname = 161;       // ERROR_BAD_PATHNAME
constexpr long kRegistryCorrupt = 1015;  // ERROR_REGISTRY_CORRUPT
constexpr long kRegistryIoFailed = 1016; // ERROR_REGISTRY_IO_FAILED

} // namespace tarnix::platform::registry_codes
